// JavaObject, the class of java.lang.Object: construction, binding of
// wrappers to Java objects with the instance cache, attribute access with
// lazy reflection, and the methods built on toString, hashCode and equals.
#include "model/descriptors.h"
#include "proxy/proxy.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/module_state.h"

#include <unordered_map>
#include <vector>

namespace twk {

namespace {

// ---- Instance cache ---------------------------------------------------------------
// (Python class, Java object) -> wrapper, holding no reference to the
// wrapper. Each entry holds the GlobalRef it was stored under, so the Java
// object stays alive as long as the entry. Touched only under the
// interpreter lock; a store checks again for a wrapper of the same object
// when others were stored since its lookup, so that wrappers made by two
// threads at once end as one.
//
// The entry of a wrapper whose class frees it through free_wrapper (every
// class made by JavaClass but proxy classes) refers to it by pointer and is
// dropped when its memory is freed; the interpreter lets `__class__` change
// only between classes with the same freeing function, so no wrapper escapes
// that. Other entries refer to their wrapper by a weak reference, whose
// callback drops them.
//
// A class with few live wrappers keeps them in a short list compared with
// IsSameObject; the identity hash (a Java call) is asked only once a class
// has more, and then once per object.
//
// Python code can bind a wrapper to another object (`__init__` again, an
// assignment to `_tarnwick_this`): a lookup hands out a wrapper only while
// its `_tarnwick_this` still refers to the object of its entry, and drops
// the entry otherwise.

struct Entry {
    PyObject *cls;     // borrowed: only compared
    PyObject *holder;  // owned GlobalRef
    PyObject *ref;     // the wrapper itself (borrowed) or an owned weak reference to it; names the entry
    bool borrowed;
};

// The entry's wrapper (borrowed) while it lives, else null. A wrapper that
// is being freed has no references left; its finalizer, which may take it
// back, runs with one.
PyObject *live_wrapper(PyObject *ref, bool borrowed) noexcept {
    if (borrowed) return Py_REFCNT(ref) > 0 ? ref : nullptr;
    PyObject *wrapper = PyWeakref_GET_OBJECT(ref);
    return wrapper == Py_None ? nullptr : wrapper;
}

bool is_proxy_class(PyObject *cls) {
    // Classes of Java classes have JavaClass itself as their type.
    if (Py_TYPE(cls) == &JavaClass_Type) return false;
    return model.ProxyClass && PyObject_TypeCheck(cls, reinterpret_cast<PyTypeObject *>(model.ProxyClass));
}

constexpr size_t kFewWrappers = 8;

struct ClassWrappers {
    std::vector<Entry> listed;                   // at most kFewWrappers
    std::unordered_map<PyObject *, Entry> pending;  // by `ref`: not hashed yet, past the list
    size_t hashed = 0;                           // entries of the class in the hashed table
    PyObject *forget = nullptr;                  // owned: the weak references' callback for this record
};

std::unordered_multimap<size_t, Entry> instances;
std::unordered_map<PyObject *, size_t> key_of_ref;  // hashed entries only
uint64_t stores = 0;                                // wrappers stored so far
ClassWrappers other_wrappers;                       // of classes not made by JavaClass, if any

// Wrappers that an entry refers to by pointer -> the record of that entry
// (one per wrapper). Open addressing with linear probing.
struct RecordOfWrapper {
    struct Slot {
        PyObject *wrapper;
        ClassWrappers *record;
    };
    Slot *slots;
    size_t mask;  // capacity - 1, capacity a power of two; 0 while empty
    size_t used;

    size_t home(const PyObject *p) const noexcept {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask;
    }
    Slot *find(const PyObject *p) const noexcept {
        if (!mask) return nullptr;
        for (size_t i = home(p);; i = (i + 1) & mask) {
            if (slots[i].wrapper == p) return &slots[i];
            if (!slots[i].wrapper) return nullptr;
        }
    }
    // Adds a wrapper that has no slot; false when memory runs out.
    bool add(PyObject *p, ClassWrappers *record) noexcept {
        if ((used + 1) * 2 > mask + 1 && !grow()) return false;
        size_t i = home(p);
        while (slots[i].wrapper) i = (i + 1) & mask;
        slots[i] = Slot{p, record};
        ++used;
        return true;
    }
    // Removes the wrapper's slot and returns its record, or null.
    ClassWrappers *take(const PyObject *p) noexcept {
        Slot *s = find(p);
        if (!s) return nullptr;
        ClassWrappers *record = s->record;
        // Backward shift: later slots of the run move up where their home allows.
        size_t hole = static_cast<size_t>(s - slots);
        for (size_t i = (hole + 1) & mask; slots[i].wrapper; i = (i + 1) & mask) {
            const size_t h = home(slots[i].wrapper);
            if (((i - h) & mask) >= ((i - hole) & mask)) {
                slots[hole] = slots[i];
                hole = i;
            }
        }
        slots[hole] = Slot{nullptr, nullptr};
        --used;
        return record;
    }
    bool grow() noexcept {
        const size_t capacity = mask ? (mask + 1) * 2 : 64;
        auto *fresh = static_cast<Slot *>(PyMem_RawCalloc(capacity, sizeof(Slot)));
        if (!fresh) return false;
        Slot *old = slots;
        const size_t old_capacity = mask ? mask + 1 : 0;
        slots = fresh;
        mask = capacity - 1;
        used = 0;
        for (size_t i = 0; i < old_capacity; ++i) {
            if (old[i].wrapper) add(old[i].wrapper, old[i].record);
        }
        PyMem_RawFree(old);
        return true;
    }
};
RecordOfWrapper record_of_wrapper{nullptr, 0, 0};

size_t cache_key(PyObject *cls, jint identity) {
    return std::hash<const void *>()(cls) * 31u + static_cast<size_t>(static_cast<uint32_t>(identity));
}

// The entries met last, checked with IsSameObject first: methods that
// return their own object (builders) and repeated reads of one object hit
// here. A slot is cleared with its entry, so it keeps neither the wrapper
// nor its Java object alive longer than the entry does.
struct Recent {
    PyObject *cls = nullptr;     // borrowed: only compared
    PyObject *ref = nullptr;     // as the entry's; owned when a weak reference
    PyObject *holder = nullptr;  // owned
    bool borrowed = false;
};
Recent recent[2];
int next_recent = 0;

void clear_recent(Recent &slot) {
    Recent old = std::exchange(slot, Recent{});
    if (!old.borrowed) Py_XDECREF(old.ref);
    Py_XDECREF(old.holder);
}

void remember(const Entry &e) {
    Recent &slot = recent[next_recent];
    next_recent = (next_recent + 1) % 2;
    if (!e.borrowed) Py_INCREF(e.ref);  // first: the slot may hold the same objects
    Py_INCREF(e.holder);
    clear_recent(slot);
    slot = Recent{e.cls, e.ref, e.holder, e.borrowed};
}

void forget_recent(PyObject *ref) {
    for (Recent &r : recent) {
        if (r.ref == ref) clear_recent(r);
    }
}

void release_entry(const Entry &e) {
    forget_recent(e.ref);
    if (e.borrowed) {
        record_of_wrapper.take(e.ref);
    } else {
        Py_DECREF(e.ref);
    }
    Py_DECREF(e.holder);
}

// Removes the entry named by `ref`, wherever it is. Runs no Python code.
void drop_entry(ClassWrappers &w, PyObject *ref) {
    for (size_t i = 0; i < w.listed.size(); ++i) {
        if (w.listed[i].ref != ref) continue;
        const Entry gone = w.listed[i];
        w.listed[i] = w.listed.back();
        w.listed.pop_back();
        release_entry(gone);
        return;
    }
    auto pending = w.pending.find(ref);
    if (pending != w.pending.end()) {
        const Entry gone = pending->second;
        w.pending.erase(pending);
        release_entry(gone);
        return;
    }
    auto it = key_of_ref.find(ref);
    if (it == key_of_ref.end()) return;
    const size_t key = it->second;
    key_of_ref.erase(it);
    auto range = instances.equal_range(key);
    for (auto e = range.first; e != range.second; ++e) {
        if (e->second.ref == ref) {
            const Entry gone = e->second;
            instances.erase(e);
            --w.hashed;
            release_entry(gone);
            return;
        }
    }
}

// The weak reference's callback: its wrapper is gone. `self` is a capsule
// of the class's record.
PyObject *forget_wrapper(PyObject *self, PyObject *weak) {
    drop_entry(*static_cast<ClassWrappers *>(PyCapsule_GetPointer(self, nullptr)), weak);
    Py_RETURN_NONE;
}

PyMethodDef forget_def = {"forget_wrapper", forget_wrapper, METH_O, nullptr};

// The record of the class's wrappers. It is never freed: an entry may
// outlive its class (the wrapper's __class__ reassigned), and classes
// hardly ever go.
ClassWrappers &wrappers_of(PyObject *cls) {
    ClassWrappers *w = &other_wrappers;
    if (is_java_class(cls)) {
        auto *jc = reinterpret_cast<JavaClassObject *>(cls);
        if (!jc->wrappers) jc->wrappers = new ClassWrappers();
        w = static_cast<ClassWrappers *>(jc->wrappers);
    }
    return *w;
}

// The record's weak reference callback, made on first use.
PyObject *forget_callback(ClassWrappers &w) {
    if (!w.forget) {
        Py capsule = Py::steal(PyCapsule_New(&w, nullptr, nullptr));
        w.forget = Py::steal(PyCFunction_New(&forget_def, capsule.get())).release();
    }
    return w.forget;
}

// The identity hash of the holder's object, asked of Java once per holder.
jint holder_identity(JNIEnv *j, TWKJNIRefObject *holder) {
    if (holder->identity_hash == 0) holder->identity_hash = identity_hash_of(j, holder->obj);
    return holder->identity_hash;
}

// Whether lookups for the class go through the hashed table.
bool uses_hash(const ClassWrappers &w) { return w.hashed > 0 || !w.pending.empty(); }

void add_hashed(JNIEnv *j, ClassWrappers &w, const Entry &e) {
    const size_t key = cache_key(e.cls, holder_identity(j, as_ref(e.holder)));
    instances.emplace(key, e);
    key_of_ref[e.ref] = key;
    ++w.hashed;
}

// Moves the class's listed and pending wrappers into the hashed table.
void hash_all(JNIEnv *j, ClassWrappers &w) {
    while (!w.listed.empty()) {
        add_hashed(j, w, w.listed.back());  // the hash first: it may fail
        w.listed.pop_back();
    }
    while (!w.pending.empty()) {
        auto it = w.pending.begin();
        add_hashed(j, w, it->second);
        w.pending.erase(it);
    }
}

// The first entry of (cls, holder's object) whose wrapper is alive, and is
// `only` unless that is null; null when there is none. Runs no Python code;
// the pointer is valid until the tables change.
Entry *find_entry(JNIEnv *j, ClassWrappers &w, PyObject *cls, TWKJNIRefObject *holder, PyObject *only) {
    auto matches = [&](const Entry &e) {
        if (e.cls != cls) return false;
        PyObject *wrapper = live_wrapper(e.ref, e.borrowed);
        if (!wrapper || (only && wrapper != only)) return false;  // present counts, whatever its truth
        return static_cast<bool>(j->IsSameObject(ref_obj(e.holder), holder->obj));
    };
    if (!uses_hash(w)) {
        for (Entry &e : w.listed) {
            if (matches(e)) return &e;
        }
        return nullptr;
    }
    hash_all(j, w);
    auto range = instances.equal_range(cache_key(cls, holder_identity(j, holder)));
    for (auto e = range.first; e != range.second; ++e) {
        if (matches(e->second)) return &e->second;
    }
    return nullptr;
}

// Whether JNI may be given the holder's reference on this thread.
bool usable_here(JNIEnv *j, PyObject *o) {
    if (!is_ref(o) || !ref_obj(o)) return false;
    return Py_TYPE(o) != &LocalRef_Type || reinterpret_cast<TWKLocalRefObject *>(o)->env == j;
}

// The wrapper's _tarnwick_this by the generic lookup, or null when it has
// none. May run Python code.
Py bound_this(PyObject *wrapper) {
    Py current = Py::steal_nullable(generic_getattr_or_missing(wrapper, TWK_ID("_tarnwick_this")));
    if (!current && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
    }
    return current;
}

// Whether the wrapper's _tarnwick_this still refers to the object of
// `holder`, the GlobalRef of its entry. May run Python code.
bool still_bound(JNIEnv *j, PyObject *wrapper, PyObject *holder) {
    Py current = bound_this(wrapper);
    if (!current) return false;
    if (current.get() == holder) return true;  // as set_this stored it
    return usable_here(j, current.get()) && j->IsSameObject(ref_obj(current.get()), ref_obj(holder));
}

// ---- Proxy objects that Java keeps -------------------------------------------------
// A proxy object's wrapper that Python code drops while its Java object
// lives on is kept, not freed: the anchor of its instance dictionary, which
// the Java object holds, takes over the last reference, and the wrapper's
// entry holds the Java object weakly (by the wrapper's own WeakRef), so that
// neither side keeps the other alive. The wrapper is freed once Java drops
// the object and its dictionary handle is released. Whenever Python code gets
// the wrapper again (from the cache, or kept from a call that Java made), the
// entry holds the object strongly again and the anchor lets the wrapper go.

// The entry of `wrapper` made strong again by a GlobalRef of `live`, a
// reference to its object, and the wrapper let go by its anchor; the entry
// (valid until the tables change), or null when the wrapper has none.
const Entry *hold_strongly(JNIEnv *j, PyObject *wrapper, jobject live) {
    Py strong = Py::steal(GlobalRef_create(j, live));
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(wrapper));
    Py kept = release_kept(wrapper);  // the caller holds the wrapper too
    Entry *e = find_entry(j, wrappers_of(cls), cls, strong.as<TWKJNIRefObject>(), wrapper);
    if (!e || Py_TYPE(e->holder) != &WeakRef_Type) return e;
    if (!as_ref(strong.get())->identity_hash) as_ref(strong.get())->identity_hash = as_ref(e->holder)->identity_hash;
    forget_recent(e->ref);
    Py weak = Py::steal_nullable(std::exchange(e->holder, strong.release()));
    return e;
}

// The dealloc step of park_wrapper, with the wrapper alive again. Runs no
// Python code after its checks; false when the wrapper is to be freed.
bool keep_for_java(JNIEnv *j, PyObject *self) {
    PyObject *dict = instance_dict_of(self);
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    if (!dict || !PyDict_CheckExact(dict) || !can_keep(dict, cls)) return false;
    Py held = Py::borrow(dict);  // a key's __eq__ may replace it
    Py weak_holder = Py::borrow(PyDict_GetItemWithError(dict, TWK_ID("_tarnwick_this")));
    if (!weak_holder || Py_TYPE(weak_holder.get()) != &WeakRef_Type || held.get() != instance_dict_of(self)) {
        return false;
    }
    // Found only while the wrapper's weak references live: not for a wrapper
    // that the cyclic collector is freeing.
    Entry *e = find_entry(j, wrappers_of(cls), cls, weak_holder.as<TWKJNIRefObject>(), self);
    if (!e || Py_TYPE(e->holder) != &GlobalRef_Type) return false;
    if (!as_ref(weak_holder.get())->identity_hash) {
        as_ref(weak_holder.get())->identity_hash = as_ref(e->holder)->identity_hash;
    }
    if (!keep(dict, self)) return false;
    forget_recent(e->ref);
    Py strong = Py::steal_nullable(std::exchange(e->holder, weak_holder.release()));
    return true;
}

// The live wrapper of (cls, holder's object) in the cache, or null. An entry
// whose wrapper is bound to another object now is dropped.
Py find_wrapper(JNIEnv *j, PyObject *cls, TWKJNIRefObject *holder) {
    ClassWrappers &w = wrappers_of(cls);
    while (const Entry *found = find_entry(j, w, cls, holder, nullptr)) {
        const Entry e = *found;
        // Held: the check may run Python code, which may change the tables.
        Py wrapper = Py::borrow(live_wrapper(e.ref, e.borrowed)), entry_holder = Py::borrow(e.holder);
        Py weak = e.borrowed ? Py() : Py::borrow(e.ref);
        if (still_bound(j, wrapper.get(), e.holder)) {
            if (Py_TYPE(e.holder) != &WeakRef_Type) {
                remember(e);
            } else if (const Entry *now = hold_strongly(j, wrapper.get(), holder->obj)) {
                remember(*now);
            }
            return wrapper;
        }
        drop_entry(w, e.ref);
    }
    return Py();
}

// Drops every entry of (cls, holder's object), or only `wrapper`'s.
void drop_entries(JNIEnv *j, ClassWrappers &w, PyObject *cls, TWKJNIRefObject *holder, PyObject *wrapper) {
    while (const Entry *e = find_entry(j, w, cls, holder, wrapper)) drop_entry(w, e->ref);
}

// Stores `wrapper` under (cls, holder) and returns the wrapper the cache
// now has for the object (both borrowed). `seen_stores`: the count of
// stores when no wrapper of the object could be cached; if others were
// stored since, Python code may have wrapped it meanwhile (a constructor
// handing out its object, another thread while the interpreter lock was
// given up). Then, with `replace` (set_this), their entries are dropped;
// without, a live wrapper found is kept and returned instead.
Py store_wrapper(JNIEnv *j, PyObject *cls, PyObject *holder, PyObject *wrapper, uint64_t seen_stores,
                 bool replace) {
    ClassWrappers &w = wrappers_of(cls);
    PyTypeObject *type = Py_TYPE(wrapper);
    const bool borrowed = type->tp_free == free_wrapper && !is_proxy_class(reinterpret_cast<PyObject *>(type));
    // Everything that can run Python code (an allocation may collect) comes
    // before the tables are changed.
    Py weak = borrowed ? Py() : Py::steal(PyWeakref_NewRef(wrapper, forget_callback(w)));
    const bool looked_up = stores != seen_stores;
    if (looked_up && replace) {
        drop_entries(j, w, cls, as_ref(holder), nullptr);
    } else if (looked_up) {
        if (Py other = find_wrapper(j, cls, as_ref(holder))) return other;
    }
    if (borrowed) {
        // One entry per wrapper: one left under an object it was bound to before goes.
        if (ClassWrappers *old = record_of_wrapper.take(wrapper)) drop_entry(*old, wrapper);
        if (!record_of_wrapper.add(wrapper, &w)) {
            PyErr_NoMemory();
            throw_error();
        }
    }
    const Entry entry{cls, holder, borrowed ? wrapper : weak.get(), borrowed};
    if (uses_hash(w) && looked_up) {
        add_hashed(j, w, entry);  // its hash is known from the lookup
    } else if (w.listed.size() < kFewWrappers) {
        w.listed.push_back(entry);
    } else {
        w.pending.emplace(entry.ref, entry);  // hashed at the next lookup
    }
    Py_INCREF(holder);
    weak.release();
    ++stores;
    remember(entry);
    return Py::borrow(wrapper);
}

// Before a wrapper is bound again: drops its entry under the object it is
// bound to now, which would keep that object alive as long as the wrapper.
void forget_old_binding(JNIEnv *j, PyObject *self) {
    Py old = bound_this(self);
    if (!old || !usable_here(j, old.get())) return;  // not bound yet, or lookups pass over what is left
    if (Py_TYPE(old.get()) == &WeakRef_Type) {
        jobject strong = j->NewLocalRef(ref_obj(old.get()));
        if (!strong) return;  // collected: no entry holds it
        old = Py::steal(LocalRef_adopt(j, strong));
    }
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    drop_entries(j, wrappers_of(cls), cls, as_ref(old.get()), self);
}

// ---- Attribute helpers -----------------------------------------------------------

// Whether `name` is a str that begins with "_tarnwick".
[[gnu::hot]] bool has_internal_prefix(PyObject *name) noexcept {
    return PyUnicode_Check(name) && PyUnicode_Tailmatch(name, TWK_ID("_tarnwick"), 0, PY_SSIZE_T_MAX, -1) == 1;
}

Py call_java_method0(PyObject *self, const char *name) { return call(attr(self, name).get()); }

// ---- JavaObject methods ------------------------------------------------------------

// The generic lookup for a name that no class along the MRO has: the
// instance dictionary's value (new reference), or null, with no error set
// when the dictionary lacks it.
[[gnu::hot, gnu::always_inline]] inline PyObject *own_attribute(PyObject *self, PyObject *name) noexcept {
    PyObject *d = instance_dict_of(self);
    if (!d || !PyUnicode_CheckExact(name)) return generic_getattr_or_missing(self, name);
    // Held, as the generic lookup does: a key's __eq__ may replace the dictionary.
    Py held = Py::borrow(d);
    PyObject *own = PyDict_GetItemWithError(d, name);
    return own ? Py::borrow(own).release() : nullptr;
}

// The generic lookup for a name that the class hides, given its hidden
// entry (new reference), or null, with no error set when nothing has it.
[[gnu::noinline]] PyObject *hidden_attribute(PyObject *self, PyObject *name, PyObject *entry) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    Py found = Py::borrow(visible_lookup(type, name, entry));
    descrgetfunc get = found ? Py_TYPE(found.get())->tp_descr_get : nullptr;
    if (get && Py_TYPE(found.get())->tp_descr_set) return get(found.get(), self, reinterpret_cast<PyObject *>(type));
    if (Py d = Py::borrow(instance_dict_of(self))) {  // held: a key's __eq__ may replace it
        if (PyObject *own = PyDict_GetItemWithError(d.get(), name)) return Py::borrow(own).release();
        if (PyErr_Occurred()) return nullptr;
    }
    if (get) return get(found.get(), self, reinterpret_cast<PyObject *>(type));
    return found.release();
}

// The generic assignment (or deletion, for a null value) for a name that
// the class hides, given its hidden entry.
void set_hidden_attribute(PyObject *self, PyObject *name, PyObject *value, PyObject *entry) {
    Py found = Py::borrow(visible_lookup(Py_TYPE(self), name, entry));
    descrsetfunc set = found ? Py_TYPE(found.get())->tp_descr_set : nullptr;
    if (set) {
        if (set(found.get(), self, value) < 0) throw_error();
        return;
    }
    Py d = Py::steal(PyObject_GenericGetDict(self, nullptr));
    if (value) {
        if (PyDict_SetItem(d.get(), name, value) < 0) throw_error();
    } else if (PyDict_DelItem(d.get(), name) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
        PyErr_Clear();
        raisef(PyExc_AttributeError, TWK_NO_ATTRIBUTE, Py_TYPE(self)->tp_name, name);
    }
}

// The error of a lookup that found nothing: the interpreter's own, except
// for a missing internal name.
[[gnu::noinline]] PyObject *lookup_failed(PyObject *self, PyObject *name) noexcept {
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError) || !has_internal_prefix(name)) return nullptr;
        PyErr_Clear();
    }
    if (has_internal_prefix(name)) {
        return PyErr_Format(PyExc_AttributeError,
                            "'%s' object's superclass __init__ must be called before using it as a Java object",
                            Py_TYPE(self)->tp_name);
    }
    return PyErr_Format(PyExc_AttributeError, TWK_NO_ATTRIBUTE, Py_TYPE(self)->tp_name, name);
}

// The lookup after the reflection test (new reference), or null with the
// error set: the interpreter's own, except for a missing internal name.
// `hidden`: the class's hidden entry for the name, or null.
[[gnu::hot]] PyObject *lookup_attribute(PyObject *self, PyObject *name, PyObject *hidden) noexcept {
    // With no class attribute of that name, only the instance dictionary can
    // have it, and a miss is the interpreter's plain error, made here: the
    // generic lookup's own error costs more, for getattr with a default too.
    const bool plain = !hidden && PyUnicode_Check(name) && !cached_type_lookup(Py_TYPE(self), name);
    if (plain) note_plain(reinterpret_cast<PyObject *>(Py_TYPE(self)), name);
    PyObject *r = hidden  ? hidden_attribute(self, name, hidden)
                  : plain ? own_attribute(self, name)
                          : PyObject_GenericGetAttr(self, name);
    return r ? r : lookup_failed(self, name);
}

Py object_getattr_impl(PyObject *self, PyObject *name) {
    PyObject *hidden = reflect_if_needed(reinterpret_cast<PyObject *>(Py_TYPE(self)), name);
    return Py::steal(lookup_attribute(self, name, hidden));
}

void object_setattr_impl(PyObject *self, PyObject *name, PyObject *value) {
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    if (PyObject *hidden = reflect_if_needed(cls, name)) {
        set_hidden_attribute(self, name, value, hidden);
    } else if (PyObject_GenericSetAttr(self, name, value) < 0) {
        throw_error();
    }
    if (is_proxy_class(cls) || has_internal_prefix(name)) return;
    Py dict = Py::borrow(instance_dict_of(self));  // held: a key's __eq__ may replace it
    if (!dict) return;
    const int present = PyDict_Contains(dict.get(), name);
    if (present < 0) throw_error();
    if (present) {
        if (PyDict_DelItem(dict.get(), name) < 0) throw_error();
        Py type_name = attr(cls, "__name__");
        raisef(PyExc_AttributeError, "'%U' object has no attribute '%U'", type_name.get(), name);
    }
}

// A miss leaves as the lookup's own AttributeError, without a C++ throw.
[[gnu::hot]] PyObject *object_getattro_slot(PyObject *self, PyObject *name) {
    if (const PassedTest *t = passed_test(reinterpret_cast<PyObject *>(Py_TYPE(self)), name); t && t->plain) {
        PyObject *r = own_attribute(self, name);
        return r ? r : lookup_failed(self, name);
    }
    PyObject *hidden = nullptr;
    const bool tested = TWK_GUARD("JavaObject.__getattribute__", false, {
        hidden = reflect_if_needed(reinterpret_cast<PyObject *>(Py_TYPE(self)), name);
        return true;
    });
    return tested ? lookup_attribute(self, name, hidden) : nullptr;
}

int object_setattro_slot(PyObject *self, PyObject *name, PyObject *value) {
    return TWK_GUARD("JavaObject.__setattr__", -1, {
        if (value) {
            object_setattr_impl(self, name, value);
        } else if (PyObject *hidden = hidden_entry(reinterpret_cast<PyObject *>(Py_TYPE(self)), name)) {
            set_hidden_attribute(self, name, nullptr, hidden);
        } else if (PyObject_GenericSetAttr(self, name, nullptr) < 0) {
            throw_error();
        }
        return 0;
    });
}

PyObject *object_init(Args &a) {
    return TWK_GUARD("JavaObject.__init__", static_cast<PyObject *>(nullptr), {
        construct(a[0], a.varargs.get());
        return none().release();
    });
}

PyObject *object_getattribute(Args &a) {
    return TWK_GUARD("JavaObject.__getattribute__", static_cast<PyObject *>(nullptr),
                     { return object_getattr_impl(a[0], a[1]).release(); });
}

PyObject *object_setattr(Args &a) {
    return TWK_GUARD("JavaObject.__setattr__", static_cast<PyObject *>(nullptr), {
        object_setattr_impl(a[0], a[1], a[2]);
        return none().release();
    });
}

PyObject *object_dir(Args &a) {
    return TWK_GUARD("JavaObject.__dir__", static_cast<PyObject *>(nullptr), {
        PyObject *self = a[0];
        Py names = Py::steal(PyObject_Dir(reinterpret_cast<PyObject *>(Py_TYPE(self))));
        Py result = Py::steal(PySet_New(names.get()));
        Py d = attr(self, "__dict__");
        Py keys = Py::steal(PyMapping_Keys(d.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            if (PySet_Add(result.get(), PyList_GET_ITEM(keys.get(), i)) < 0) throw_error();
        }
        return Py::steal(PySequence_List(result.get())).release();
    });
}

// The text of a wrapper whose toString gave null.
Py null_string_text(PyObject *full_name) {
    return Py::steal(PyUnicode_FromFormat("<%U [toString returned null]>", full_name));
}

PyObject *object_repr(Args &a) {
    return TWK_GUARD("JavaObject.__repr__", static_cast<PyObject *>(nullptr), {
        PyObject *self = a[0];
        Py full_name = cls_fullname(reinterpret_cast<PyObject *>(Py_TYPE(self)));
        Py this_ref = attr(self, "_tarnwick_this");
        Py text;
        if (!truth(this_ref.get())) {
            text = Py::steal(PyUnicode_FromFormat("<%U [no instance]>", full_name.get()));
        } else {
            Py ts = call_java_method0(self, "toString");
            if (ts.get() == Py_None) {
                text = null_string_text(full_name.get());
            } else {
                const int starts = PyUnicode_Check(ts.get())
                                       ? PyUnicode_Tailmatch(ts.get(), full_name.get(), 0, PY_SSIZE_T_MAX, -1)
                                       : 0;
                if (starts < 0) throw_error();
                text = starts ? Py::steal(PyUnicode_FromFormat("<%U>", ts.get()))
                              : Py::steal(PyUnicode_FromFormat("<%U '%S'>", full_name.get(), ts.get()));
            }
        }
        return native_str(text.get()).release();
    });
}

PyObject *object_str(Args &a) {
    return TWK_GUARD("JavaObject.__str__", static_cast<PyObject *>(nullptr), {
        Py ts = call_java_method0(a[0], "toString");
        if (ts.get() == Py_None) {
            Py full_name = cls_fullname(reinterpret_cast<PyObject *>(Py_TYPE(a[0])));
            return null_string_text(full_name.get()).release();
        }
        return native_str(ts.get()).release();
    });
}

PyObject *object_unicode(Args &a) {
    return TWK_GUARD("JavaObject.__unicode__", static_cast<PyObject *>(nullptr),
                     { return call_java_method0(a[0], "toString").release(); });
}

PyObject *object_hash(Args &a) {
    return TWK_GUARD("JavaObject.__hash__", static_cast<PyObject *>(nullptr),
                     { return call_java_method0(a[0], "hashCode").release(); });
}

PyObject *object_eq(Args &a) {
    return TWK_GUARD("JavaObject.__eq__", static_cast<PyObject *>(nullptr), {
        Py equals = attr(a[0], "equals");
        PyObject *r = PyObject_CallFunctionObjArgs(equals.get(), a[1], nullptr);
        if (r) return r;
        // A value that cannot be a Java object is simply not equal.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
        PyErr_Clear();
        return boolean(false).release();
    });
}

PyObject *object_ne(Args &a) {
    return TWK_GUARD("JavaObject.__ne__", static_cast<PyObject *>(nullptr), {
        const int eq = PyObject_RichCompareBool(a[0], a[1], Py_EQ);
        if (eq < 0) throw_error();
        return boolean(!eq).release();
    });
}

FunctionDef method_def(const char *name, const char *qualname, PyObject *(*f)(Args &), int nparams) {
    FunctionDef d{.name = name, .qualname = qualname};
    static const char *const names[] = {"self", "name", "value"};
    static const char *const other_names[] = {"self", "other"};
    d.general = f;
    const bool binary = std::string_view(name) == "__eq__" || std::string_view(name) == "__ne__";
    for (int i = 0; i < nparams; ++i) d.params.names[i] = binary ? other_names[i] : names[i];
    d.params.npositional = nparams;
    d.params.nrequired = nparams;
    return d;
}

const FunctionDef init_def = [] {
    FunctionDef d = method_def("__init__", "JavaObject.__init__", object_init, 1);
    d.params.varargs = true;
    return d;
}();
const FunctionDef getattribute_def =
    method_def("__getattribute__", "JavaObject.__getattribute__", object_getattribute, 2);
const FunctionDef setattr_def = method_def("__setattr__", "JavaObject.__setattr__", object_setattr, 3);
const FunctionDef dir_def = method_def("__dir__", "JavaObject.__dir__", object_dir, 1);
const FunctionDef repr_def = method_def("__repr__", "JavaObject.__repr__", object_repr, 1);
const FunctionDef str_def = method_def("__str__", "JavaObject.__str__", object_str, 1);
const FunctionDef unicode_def = method_def("__unicode__", "JavaObject.__unicode__", object_unicode, 1);
const FunctionDef hash_def = method_def("__hash__", "JavaObject.__hash__", object_hash, 1);
const FunctionDef eq_def = method_def("__eq__", "JavaObject.__eq__", object_eq, 2);
const FunctionDef ne_def = method_def("__ne__", "JavaObject.__ne__", object_ne, 2);

// The overload of a Java constructor member that a call without arguments
// takes without resolution (borrowed), or null.
PyObject *plain_constructor_of(PyObject *ctor) noexcept {
    if (Py_TYPE(ctor) == &JavaMultipleMethod_Type) return sole_overload_without_parameters(ctor);
    PyObject *sigs = is_initialised(as_method(ctor)) ? as_method(ctor)->pub.args_sig : nullptr;
    return sigs && PyTuple_Check(sigs) && PyTuple_GET_SIZE(sigs) == 0 ? ctor : nullptr;
}

// The class's remembered constructor without parameters (borrowed), or
// null when nothing is remembered or anything it rests on has changed.
PyObject *known_plain_constructor(PyObject *cls) noexcept {
    if (!is_java_class(cls)) return nullptr;
    auto *jc = reinterpret_cast<JavaClassObject *>(cls);
    const unsigned int version = type_version(reinterpret_cast<PyTypeObject *>(cls));
    if (!jc->plain_constructor || version == 0 || version != jc->plain_version || jc->plain_setups != member_setups) {
        return nullptr;
    }
    return jc->plain_constructor;
}

void remember_plain_constructor(PyObject *cls, PyObject *plain) noexcept {
    const unsigned int version = type_version(reinterpret_cast<PyTypeObject *>(cls));
    if (!is_java_class(cls) || version == 0) return;
    auto *jc = reinterpret_cast<JavaClassObject *>(cls);
    Py old = Py::steal_nullable(std::exchange(jc->plain_constructor, Py::borrow(plain).release()));
    jc->plain_version = version;
    jc->plain_setups = member_setups;
}

// Whether the class is abstract (an interface included), asked of Java once.
bool class_is_abstract(PyObject *cls) {
    auto *jc = reinterpret_cast<JavaClassObject *>(cls);
    if (is_java_class(cls) && jc->abstract_state >= 0) return jc->abstract_state != 0;
    Py klass = wrap_instance(need(model.Class, "Class"), reinterpret_cast<PyObject *>(class_ref(cls)));
    Py modifiers = call_java_method0(klass.get(), "getModifiers");
    Py is_abstract = attr(need(model.Modifier, "Modifier"), "isAbstract");
    const bool abstract = truth(call(is_abstract.get(), modifiers.get()).get());
    if (is_java_class(cls)) jc->abstract_state = abstract ? 1 : 0;
    return abstract;
}

}  // namespace

Py cached_instance(PyObject *cls, TWKJNIRefObject *holder) {
    if (!holder->obj) return Py();
    JNIEnv *j = jnienv();
    // A local reference of another thread is refused before any JNI call sees it.
    if (Py_TYPE(holder) == &LocalRef_Type && reinterpret_cast<TWKLocalRefObject *>(holder)->env != j &&
        PyObject_Hash(reinterpret_cast<PyObject *>(holder)) == -1) {
        throw_error();
    }
    for (const Recent &r : recent) {
        if (r.cls != cls || Py_TYPE(r.holder) == &WeakRef_Type) continue;  // a kept wrapper is handed out below
        PyObject *wrapper = live_wrapper(r.ref, r.borrowed);
        if (!wrapper || !j->IsSameObject(ref_obj(r.holder), holder->obj)) continue;
        // Held: the check may run Python code, which may clear the slot.
        Py keep = Py::borrow(wrapper), entry_holder = Py::borrow(r.holder);
        if (still_bound(j, wrapper, entry_holder.get())) return keep;
        break;  // bound to another object now: the lookup drops its entry
    }
    return find_wrapper(j, cls, holder);
}

void free_wrapper(void *self) noexcept {
    if (ClassWrappers *w = record_of_wrapper.take(static_cast<PyObject *>(self))) {
        drop_entry(*w, static_cast<PyObject *>(self));
    }
    PyObject_GC_Del(self);
}

bool park_wrapper(PyObject *self) noexcept {
    JNIEnv *j = nullptr;
    if (!jvm || vm_left_by_fork || interpreter_finalizing() || !gc_tracked(self) ||
        jvm->GetEnv(reinterpret_cast<void **>(&j), JNI_VERSION_1_6) != JNI_OK || j->ExceptionCheck()) {
        return false;  // freed as any object: Java calls make a new wrapper
    }
    set_refcount(self, 1);  // alive while it is looked at
    bool kept = false;
    {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            kept = keep_for_java(j, self);
        } catch (const PyError &) {
        }
        PyErr_Clear();  // not kept, then
        PyErr_Restore(type, value, tb);
    }
    if (kept) return true;
    set_refcount(self, Py_REFCNT(self) - 1);
    return Py_REFCNT(self) > 0;  // referred to again meanwhile
}

void keep_proxy(JNIEnv *j, PyObject *wrapper) noexcept {
    if (!is_kept(wrapper) || j->ExceptionCheck()) return;
    SavedError saved("_proxy_kept");
    try {
        Py dict = Py::borrow(instance_dict_of(wrapper));  // held: a key's __eq__ may replace it
        Py this_ref = dict && PyDict_CheckExact(dict.get())
                          ? Py::borrow(PyDict_GetItemWithError(dict.get(), TWK_ID("_tarnwick_this")))
                          : Py();
        if (!this_ref || Py_TYPE(this_ref.get()) != &WeakRef_Type) return;
        Py live = Py::steal(LocalRef_adopt(j, j->NewLocalRef(ref_obj(this_ref.get()))));
        if (ref_obj(live.get())) hold_strongly(j, wrapper, ref_obj(live.get()));
    } catch (const PyError &) {
    }
}

namespace {

// Sets the two attributes of a wrapper that is not a proxy object.
void set_this_attributes(PyObject *self, PyObject *this_ref, PyObject *real_obj) {
    if (PyObject_GenericSetAttr(self, TWK_ID("_tarnwick_this"), this_ref) < 0) throw_error();
    if (PyObject_GenericSetAttr(self, TWK_ID("_tarnwick_real_obj"), real_obj ? real_obj : Py_None) < 0) {
        throw_error();
    }
}

// Whether the shared dictionary's _tarnwick_this refers to the object of `this_ref`.
bool dict_bound_to(JNIEnv *j, PyObject *dict, PyObject *this_ref) {
    if (!PyDict_Check(dict)) return true;  // refused when it is set as the wrapper's dictionary
    Py current = Py::borrow(PyDict_GetItemWithError(dict, TWK_ID("_tarnwick_this")));
    if (!current && PyErr_Occurred()) throw_error();
    return current && usable_here(j, current.get()) && j->IsSameObject(ref_obj(current.get()), ref_obj(this_ref));
}

// The binding of a proxy object, under the class lock: its instance
// dictionary is shared through Java calls, which give up the interpreter lock.
void set_proxy_this(PyObject *self, PyObject *this_ref, PyObject *real_obj, uint64_t seen_stores, bool replace) {
    ClassLock lock;
    JNIEnv *j = jnienv();
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    Py stored = Py::steal(reinterpret_cast<PyObject *>(weak_ref(as_ref(this_ref))));
    set_this_attributes(self, stored.get(), real_obj);
    store_wrapper(j, cls, this_ref, self, seen_stores, replace);
    // Through the PyProxy interface, not the class's members: the
    // reflective route fails for proxy classes that are not public.
    Py shared = proxy_get_dict(this_ref);
    // A dictionary whose wrapper was bound to another object since went
    // with that binding: the object gets this wrapper's own.
    if (shared.get() == Py_None || !dict_bound_to(j, shared.get(), this_ref)) {
        Py own = attr(self, "__dict__");
        proxy_set_dict(this_ref, own.get());
        may_keep_wrappers(own.get(), cls);
    } else if (PyObject_GenericSetAttr(self, TWK_ID("__dict__"), shared.get()) < 0) {
        throw_error();
    }
}

}  // namespace

void set_this(PyObject *self, PyObject *this_ref, PyObject *real_obj, uint64_t seen_stores, bool fresh) {
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    JNIEnv *j = jnienv();
    if (!fresh) forget_old_binding(j, self);
    if (is_proxy_class(cls)) return set_proxy_this(self, this_ref, real_obj, seen_stores, true);
    set_this_attributes(self, this_ref, real_obj);
    store_wrapper(j, cls, this_ref, self, seen_stores, true);
}

uint64_t instance_stores() { return stores; }

Py bind_wrapper(PyObject *cls, PyObject *instance, PyObject *global, PyObject *real_obj, uint64_t seen_stores) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    Py empty = Py::steal(PyTuple_New(0));
    Py wrapper = Py::steal(type->tp_new(type, empty.get(), nullptr));
    // The same object: the hash the lookup asked for serves the new reference too.
    if (as_ref(global)->identity_hash == 0) as_ref(global)->identity_hash = as_ref(instance)->identity_hash;
    if (is_proxy_class(cls)) {
        set_proxy_this(wrapper.get(), global, real_obj, kAlwaysCheck, false);
        return wrapper;
    }
    set_this_attributes(wrapper.get(), global, real_obj);
    return store_wrapper(jnienv(), cls, global, wrapper.get(), seen_stores, false);
}

Py wrap_exact(JNIEnv *j, PyObject *cls, PyObject *ref) {
    const uint64_t seen = stores;
    if (Py cached = cached_instance(cls, as_ref(ref))) return cached;
    // A reference of this thread (a result): no check of its thread.
    Py global = Py::steal(GlobalRef_create(j, ref_obj(ref)));
    return bind_wrapper(cls, ref, global.get(), nullptr, seen);
}

Py this_of(PyObject *self) {
    // The generic lookup: no reflection, and the interpreter's own fast path
    // for instance attributes.
    if (PyObject *v = PyObject_GenericGetAttr(self, TWK_ID("_tarnwick_this"))) {
        Py this_ref = Py::steal(v);
        // A proxy's weak reference is made strong for the operation; a local
        // one must be of this thread.
        if (Py_TYPE(v) == &WeakRef_Type || Py_TYPE(v) == &LocalRef_Type) return live_ref(v);
        return this_ref;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    return attr(self, "_tarnwick_this");  // the wrapper's own AttributeError text
}

void construct(PyObject *self, PyObject *args, bool fresh) {
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    if (class_is_abstract(cls)) {
        Py name = cls_fullname(cls);
        raisef(PyExc_TypeError, "%U is abstract and cannot be instantiated", name.get());
    }
    PyObject *const *items = &PyTuple_GET_ITEM(args, 0);
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    // A Java constructor may hand its object to Python code, which wraps it;
    // with no store since this count, nothing can have.
    const uint64_t seen = stores;
    // Held: a Java constructor may run Python code that changes the class.
    if (Py plain = n == 0 ? Py::borrow(known_plain_constructor(cls)) : Py()) {
        Py ref = call_method(plain.get(), items, 0, false);
        if (!ref) throw_error();
        return set_this(self, ref.get(), nullptr, seen, fresh);
    }
    Py ctor = reflect_member(cls, TWK_ID("<init>"), false);
    // The Java member types are true whatever their state.
    const bool java_constructor =
        Py_TYPE(ctor.get()) == &JavaMultipleMethod_Type || Py_TYPE(ctor.get()) == &JavaMethod_Type;
    if (!java_constructor && !truth(ctor.get())) {
        Py name = cls_fullname(cls);
        raisef(PyExc_TypeError, "%U has no accessible constructors", name.get());
    }
    // What binding and calling the member would do, without the bound callable.
    Py ref;
    if (Py plain = n == 0 && java_constructor ? Py::borrow(plain_constructor_of(ctor.get())) : Py()) {
        remember_plain_constructor(cls, plain.get());
        ref = call_method(plain.get(), items, 0, false);
    } else if (Py_TYPE(ctor.get()) == &JavaMultipleMethod_Type) {
        ref = call_multiple(ctor.get(), self, cls, items, n);
    } else if (Py_TYPE(ctor.get()) == &JavaMethod_Type) {
        ref = call_bound(ctor.get(), self, items, n);
    } else {
        descrgetfunc get = Py_TYPE(ctor.get())->tp_descr_get;
        Py bound = get ? Py::steal(get(ctor.get(), self, cls)) : ctor;
        ref = Py::steal_nullable(PyObject_Call(bound.get(), args, nullptr));
    }
    if (!ref) throw_error();
    set_this(self, ref.get(), nullptr, java_constructor ? seen : kAlwaysCheck, fresh);
}

void patch_object_slots(PyTypeObject *type) {
    PyObject *cls = reinterpret_cast<PyObject *>(type);
    // A class with a __getattr__ keeps the interpreter's slot, which calls it after a miss.
    if (model.object_getattribute && type_lookup(cls, TWK_ID("__getattribute__")) == model.object_getattribute &&
        !type_lookup(cls, TWK_ID("__getattr__"))) {
        type->tp_getattro = object_getattro_slot;
    }
    if (model.object_setattr && type_lookup(cls, TWK_ID("__setattr__")) == model.object_setattr) {
        type->tp_setattro = object_setattro_slot;
    }
}

void setup_object_class() {
    Py dict = Py::steal(PyDict_New());
    auto put = [&](const char *key, PyObject *value) {
        if (PyDict_SetItemString(dict.get(), key, value) < 0) throw_error();
    };
    put("__module__", TWK_ID("java.tarnwick"));
    put("__qualname__", TWK_ID("JavaObject"));
    put("_tarnwick_name", TWK_ID("java.lang.Object"));
    Py init = make_function(init_def);
    Py getattribute = make_function(getattribute_def);
    Py setattr_f = make_function(setattr_def);
    put("__init__", init.get());
    put("__getattribute__", getattribute.get());
    put("__setattr__", setattr_f.get());
    for (const FunctionDef *def : {&dir_def, &repr_def, &str_def, &unicode_def, &hash_def, &eq_def, &ne_def}) {
        put(def->name, make_function(*def).get());
    }
    model.object_init = init.release();
    model.object_getattribute = getattribute.release();
    model.object_setattr = setattr_f.release();
    Py bases = Py::steal(PyTuple_Pack(1, reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    Py args = Py::steal(PyTuple_Pack(3, TWK_ID("JavaObject"), bases.get(), dict.get()));
    Py cls = Py::steal(PyObject_Call(reinterpret_cast<PyObject *>(&JavaClass_Type), args.get(), nullptr));
    model.JavaObject = Py::borrow(cls.get()).release();
    set_global("JavaObject", cls.get());
}

void init_object_unit() {
    // The instance cache makes its callbacks per class, on first use.
}

}  // namespace twk
