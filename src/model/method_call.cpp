// Calling one JavaMethod: argument checks, conversion, the JNI argument
// array, the JNI call that fits the member, the result, and copying Java
// arrays back into the Python sequences passed for them.
#include "core/primitives.h"
#include "model/caller_sensitive.h"
#include "model/descriptors.h"
#include "support/errors.h"
#include "support/module_state.h"

#include <algorithm>
#include <vector>

namespace twk {

namespace {

// Up to eight entries on the stack, more on the heap.
template <class T>
class SmallArray {
  public:
    // The heap is used only above eight, so n = 8 stays in inline_ and n = 9 goes to heap_. Either
    // way the elements start value-initialised: null pointers, zeroed jvalues, empty Py holders.
    explicit SmallArray(size_t n) : n_(n) {
        if (n > 8) heap_.resize(n);
    }
    // No bounds check. The test on n_ has to match the one in the constructor, since heap_ stays
    // empty for n up to eight.
    T &operator[](size_t i) { return n_ > 8 ? heap_[i] : inline_[i]; }
    T *data() { return n_ > 8 ? heap_.data() : inline_; }

  private:
    size_t n_;
    T inline_[8]{};
    std::vector<T> heap_;
};

// Java Strings made of str arguments with no holder between: their local
// references, deleted once the call is done. The positions are cleared on
// the first String made, so a call without any pays for none.
class StringArgs {
  public:
    StringArgs(JNIEnv *j, size_t n) noexcept : j_(j), n_(n) {}
    ~StringArgs() {
        for (size_t i = 0; refs_ && i < n_; ++i) {
            if (refs_[i]) j_->DeleteLocalRef(refs_[i]);
        }
    }
    StringArgs(const StringArgs &) = delete;
    StringArgs &operator=(const StringArgs &) = delete;
    // Makes the String of position i when to_java_string takes the pair.
    bool make(size_t i, PyObject *sig, PyObject *arg) {
        if (!PyUnicode_CheckExact(arg)) return false;
        if (!refs_) {
            if (n_ > 8) {
                heap_.resize(n_);  // null each
                refs_ = heap_.data();
            } else {
                std::fill_n(inline_, n_, nullptr);
                refs_ = inline_;
            }
        }
        refs_[i] = to_java_string(j_, sig, arg);
        return refs_[i] != nullptr;
    }
    // The String of each position that make took; null when it took none.
    const jobject *data() const noexcept { return refs_; }

  private:
    JNIEnv *j_;
    size_t n_;
    jobject *refs_ = nullptr;
    jobject inline_[8];
    std::vector<jobject> heap_;
};

// What one call reads of its method, taken before any Python code runs:
// conversions and attribute reads may re-initialise the method meanwhile.
// (The class and the reflected object are read where they are used.)
struct CallState {
    PyObject *method;  // borrowed: the caller holds it
    Py plan;           // holds the four below
    PyObject *klass, *args_sig;
    PyObject *caller_sensitive;  // the Method that Invoker calls, or null
    // One letter per parameter, pointing into the bytes object in the plan. 'L' stands for a
    // reference; the other letters select a primitive member of jvalue.
    const char *kinds;
    jmethodID id;
    Py_ssize_t nparams;
    Lookup lookup;
    char return_kind;
    bool is_varargs, is_abstract;

    // The check comes first because the plan is read as a tuple right after it. Holding a
    // reference to that tuple keeps klass, args_sig, caller_sensitive and kinds valid even if the
    // method gets a new plan in the middle of the call.
    explicit CallState(PyObject *self) : method(self) {
        auto *m = as_method(self);
        if (!is_initialised(m)) raise_uninitialised(self);
        plan = Py::borrow(m->plan);
        klass = PyTuple_GET_ITEM(m->plan, 0);
        args_sig = PyTuple_GET_ITEM(m->plan, 1);
        kinds = PyBytes_AS_STRING(PyTuple_GET_ITEM(m->plan, 2));
        caller_sensitive = PyTuple_GET_ITEM(m->plan, 3);
        // None in the tuple becomes a null pointer, so invoke can choose its path with a plain
        // pointer test.
        if (caller_sensitive == Py_None) caller_sensitive = nullptr;
        id = m->pub.j_method;
        nparams = PyTuple_GET_SIZE(args_sig);
        lookup = m->lookup;
        return_kind = m->return_kind;
        is_varargs = m->pub.is_varargs;
        is_abstract = m->pub.is_abstract;
    }
    // This reads the live object, not the snapshot, so after Python code has run its fields may
    // differ from the ones copied above.
    JavaMethodObj *object() const { return as_method(method); }
    // Returns an owned reference, so the class outlives a re-initialisation while the caller is
    // still using it.
    Py cls() const { return Py::borrow(object()->pub.base.base.cls); }
    PyObject *sig(Py_ssize_t i) const { return PyTuple_GET_ITEM(args_sig, i); }
    char kind(Py_ssize_t i) const { return kinds[i]; }
    TWKJNIRefObject *klass_ref() const { return as_ref(klass); }
    bool takes_instance() const { return lookup == Lookup::Instance; }
};

// p2j with the primitive fast paths of its rules.
Py convert_arg(JNIEnv *j, char kind, PyObject *sig, PyObject *arg) {
    switch (kind) {
        case 'Z':
            if (PyBool_Check(arg)) return Py::borrow(arg);
            break;
        case 'B': case 'S': case 'I': case 'J':
            // bool is a subclass of int in Python, so it has to be excluded by name: 5 for an 'I'
            // passes straight through, while True goes on to to_java. The range is not examined
            // here; the value reaches populate unchanged.
            if (PyLong_Check(arg) && !PyBool_Check(arg)) return Py::borrow(arg);
            break;
        case 'F': case 'D':
            if (PyFloat_Check(arg) || (PyLong_Check(arg) && !PyBool_Check(arg))) return Py::borrow(arg);
            break;
        case 'C':
            if (PyUnicode_Check(arg)) {
                // Only a string of length one passes as it is; the empty string and longer ones go
                // to refuse_char_str instead of to_java. The length counts code points, so a
                // character above U+FFFF also gets through here and is left to from_python<jchar>.
                if (PyUnicode_GetLength(arg) != 1) refuse_char_str(arg);
                return Py::borrow(arg);
            }
            break;
        default: break;
    }
    // Reached by references and by primitives that missed their fast path, such as 1 given for a
    // 'Z'.
    return to_java(j, sig, arg);
}

void require_ref(PyObject *value) {
    if (!is_ref(value)) {
        raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name, JNIRef_Type.tp_name);
    }
}

void populate(char kind, PyObject *value, jvalue &out) {
    switch (kind) {
        case 'Z': out.z = from_python<jboolean>(value); break;
        case 'B': out.b = from_python<jbyte>(value); break;
        case 'C': out.c = from_python<jchar>(value); break;
        case 'S': out.s = from_python<jshort>(value); break;
        case 'I': out.i = from_python<jint>(value); break;
        case 'J': out.j = from_python<jlong>(value); break;
        case 'F': out.f = from_python<jfloat>(value); break;
        case 'D': out.d = from_python<jdouble>(value); break;
        case 'L':
            require_ref(value);
            out.l = ref_obj(value);
            break;
        default: out.j = 0; break;
    }
}

// The call of one result kind through TWKEnv's families (they release the
// interpreter lock and raise a pending Java exception). A Java exception
// gives a null result with the Python exception set, without a C++ throw.
enum class Route { Static, Virtual, Nonvirtual };

// return_kind selects the family of JNI functions and route the member of that family. Static uses
// klass and ignores this_ref, Virtual uses this_ref and ignores klass, and Nonvirtual needs both.
// The id has to belong to the same kind of call, as nothing here compares them.
Py invoke_id(const CallState &m, TWKEnvObject *env, Route route, TWKJNIRefObject *klass, jmethodID id,
             TWKJNIRefObject *this_ref, jvalue *jargs) {
    const TWKEnv_vtable &vt = TWKEnv_vtable_instance;
// The conditional evaluates just the branch chosen, so one expansion makes one Java call.
#define TWK_ROUTE(Type)                                                                       \
    (route == Route::Static    ? vt.CallStatic##Type##MethodA(env, klass, id, jargs)          \
     : route == Route::Virtual ? vt.Call##Type##MethodA(env, this_ref, id, jargs)             \
                               : vt.CallNonvirtual##Type##MethodA(env, this_ref, klass, id, jargs))
    switch (m.return_kind) {
        case 'V': return Py::steal_nullable(TWK_ROUTE(Void));
        case 'Z': return Py::steal_nullable(TWK_ROUTE(Boolean));
        case 'B': return Py::steal_nullable(TWK_ROUTE(Byte));
        case 'C': return Py::steal_nullable(TWK_ROUTE(Char));
        case 'S': return Py::steal_nullable(TWK_ROUTE(Short));
        case 'I': return Py::steal_nullable(TWK_ROUTE(Int));
        case 'J': return Py::steal_nullable(TWK_ROUTE(Long));
        case 'F': return Py::steal_nullable(TWK_ROUTE(Float));
        case 'D': return Py::steal_nullable(TWK_ROUTE(Double));
        case 'L': {
            Py local = Py::steal_nullable(reinterpret_cast<PyObject *>(TWK_ROUTE(Object)));
            // An empty result means that a Python exception is already set, so it is handed on
            // before to_python_value could run on it. Otherwise local keeps the reference alive
            // during that conversion.
            if (!local) return local;
            return to_python_value(env->j_env, local.get());
        }
        default: {
            Py name = member_fqn(m.method);
            Py return_sig = Py::borrow(m.object()->pub.return_sig);
            raisef(PyExc_Exception, "Invalid definition for %U: '%U'", name.get(), return_sig.get());
        }
    }
#undef TWK_ROUTE
}

// A caller-sensitive method is called from Invoker's frame. No class can
// override it, so the virtual call of reflection is the non-virtual one too.
Py invoke_caller_sensitive(const CallState &m, TWKEnvObject *env, TWKJNIRefObject *this_ref, jvalue *jargs) {
    // The instance goes in as an argument of the constructor, null for a static method, because
    // the call itself is then made by the static route. The object through has to outlive
    // invoke_id, which uses its class, method ID and argument array.
    InvokerCall through(m.caller_sensitive, m.return_kind, m.kinds, m.nparams, env, this_ref ? this_ref->obj : nullptr,
                        jargs);
    return invoke_id(m, env, Route::Static, through.klass(), through.id(), nullptr, through.args());
}

Py invoke(const CallState &m, TWKEnvObject *env, Route route, TWKJNIRefObject *this_ref, jvalue *jargs) {
    // For a caller-sensitive method the route is dropped; the instance alone is passed on.
    if (m.caller_sensitive) return invoke_caller_sensitive(m, env, this_ref, jargs);
    return invoke_id(m, env, route, m.klass_ref(), m.id, this_ref, jargs);
}

// The instance's Java object, checked to be a live instance of the member's class.
Py checked_this(const CallState &m, JNIEnv *j, PyObject *obj) {
    Py this_ref = this_of(obj);
    if (!is_ref(this_ref.get())) {
        raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(this_ref.get())->tp_name,
               JNIRef_Type.tp_name);
    }
    jobject o = ref_obj(this_ref.get());
    // A reference already checked against this class skips the JNI test. The null test stays in
    // front, so a null reference never takes the short way.
    if (o && instance_checked(this_ref.get(), m.klass)) return this_ref;
    // JNI's IsInstanceOf answers true for a null object, whatever the class, so null needs its own
    // test. Using a method ID on an object of an unrelated class is undefined in JNI, which is why
    // a mismatch has to end here.
    if (!o || !j->IsInstanceOf(o, static_cast<jclass>(ref_obj(m.klass)))) {
        Py name = member_fqn(m.method);
        Py cls_name = cls_fullname(m.cls().get());
        raisef(PyExc_TypeError, "%U called on %s, not a %U object", name.get(),
               o ? "another Java object" : "a null reference", cls_name.get());
    }
    // Marked only after the test has succeeded, so that later calls with the same reference and
    // class can skip it.
    mark_instance_checked(this_ref.get(), m.klass);
    return this_ref;
}

// Decides whether the call goes through reflection in call_proxy instead of straight to JNI.
// Without a Proxy class in the model the answer is no.
bool takes_proxy_route(const CallState &m, PyObject *obj, bool is_virtual) {
    if (!model.Proxy || model.Proxy == Py_None) return false;
    if (!is_virtual) {
        // A non-virtual call depends on the method's class alone, so the answer is kept on the
        // method: negative means not yet asked, zero no, anything else yes.
        int &known = m.object()->proxy_class;
        if (known < 0) known = is_subclass(m.cls().get(), model.Proxy);
        return known != 0;
    }
    Py real = attr(obj, "_tarnwick_real_obj");
    // A virtual call depends on the instance. The object behind _tarnwick_real_obj is examined
    // when it is truthy, otherwise obj itself; real holds the reference that examined borrows.
    PyObject *examined = truth(real.get()) ? real.get() : obj;
    if (!is_instance(examined, model.Proxy)) return false;
    // Read only now, because the attribute read and the instance test above may have run Python
    // code that re-initialised the method.
    const JavaMethodObj *now = m.object();
    // A final method whose class is JavaObject stays on the JNI route even for a proxy instance.
    return !(now->pub.base.base.cls == model.JavaObject && now->pub.base.is_final);
}

// Calls the reflected method's invoke with the instance and a list of objects. It works from the
// converted values, not from the jvalue array, because each primitive has to be boxed first.
Py call_proxy(const CallState &m, PyObject *obj, PyObject *const *converted, Py_ssize_t n) {
    Py items = Py::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *sig = m.sig(i);
        Py value = Py::borrow(converted[i]);
        PyObject *box_name = PyDict_GetItemWithError(model.PRIMITIVE_TYPES, sig);
        // A null from the lookup means either a missing key or an error; only the error indicator
        // tells them apart. A missing key just means that the parameter is not primitive.
        if (!box_name && PyErr_Occurred()) throw_error();
        if (box_name) {
            // With a box name of Integer and a value of 7, java.lang.Integer is looked up and
            // called with 7, and value then becomes what this_of gives for that box.
            Py class_name = Py::steal(PyUnicode_FromFormat("java.lang.%U", box_name));
            Py box = call(lookup_class(class_name.get()).get(), value.get());
            value = this_of(box.get());
        }
        // A falsy value becomes None in the list; others are wrapped as JavaObject. Boxing has
        // already happened, so a primitive 0 is judged by its box and not by its number.
        Py item = truth(value.get()) ? wrap_instance(need(model.JavaObject, "JavaObject"), value.get()) : none();
        PyList_SET_ITEM(items.get(), i, item.release());
    }
    // Held for the rest of the call, as reading invoke or calling it may run code that replaces
    // the method's own reference.
    Py reflected = Py::borrow(m.object()->pub.reflected);
    Py invoke_method = attr(reflected.get(), "invoke");
    PyObject *result = PyObject_CallFunctionObjArgs(invoke_method.get(), obj, items.get(), nullptr);
    if (result) return Py::steal(result);
    // Reflection wraps what the target method throws in an InvocationTargetException. Only that
    // wrapper is opened below; other errors go on unchanged.
    if (!model.InvocationTargetException || !PyErr_ExceptionMatches(model.InvocationTargetException)) throw_error();
    PyObject *type, *value, *tb;
    // Fetching clears the error indicator, which has to be done before getCause is called.
    // Normalising makes sure that value is an exception instance with attributes to read.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py t = Py::steal_nullable(type), v = Py::steal_nullable(value), b = Py::steal_nullable(tb);
    if (b) PyException_SetTraceback(v.get(), b.get());
    Py cause = call(attr(v.get(), "getCause").get());
    // PyException_SetContext takes over the reference, hence release. The wrapper stays visible as
    // the context of the cause, which is raised in its place under its own type.
    PyException_SetContext(cause.get(), v.release());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(cause.get())), cause.get());
    throw_error();
}

// Puts the Java side's changes of array arguments back into the sequences
// passed for them. The Java call has completed: a failure here is reported,
// not raised, so its result is not lost.
void copy_output_args(const CallState &m, JNIEnv *j, PyObject *const *args, PyObject *const *converted,
                      Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *sig = m.sig(i);
        PyObject *arg = args[i];
        // Tuples, str and bytes cannot be changed, and a Java array object needs no copy. A null
        // or non-reference argument has no array to read. The tuple test also passes over varargs
        // packed by check_args, so changes to those do not reach the caller's separate arguments.
        if (PyUnicode_READ_CHAR(sig, 0) != '[' || PyTuple_Check(arg) || PyUnicode_Check(arg) || PyBytes_Check(arg) ||
            is_java_array(arg) || !is_ref(converted[i]) || !ref_obj(converted[i])) {
            continue;
        }
        // The try is inside the loop, so a failure with one argument does not stop the copying of
        // the next.
        try {
            if (!truth(arg)) continue;
            Py contents;
            // A bytearray passed for "[B" is copied in one block rather than element by element.
            if (PyByteArray_Check(arg) && PyUnicode_CompareWithASCIIString(sig, "[B") == 0) {
                auto array = static_cast<jbyteArray>(ref_obj(converted[i]));
                const jsize length = j->GetArrayLength(array);
                contents = Py::steal(PyBytes_FromStringAndSize(nullptr, length));
                // Writing into a bytes object is allowed here because it was just created and
                // nothing else refers to it yet.
                j->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte *>(PyBytes_AS_STRING(contents.get())));
                StackEnv env(j);
                check_exception(env.get());
            } else {
                // Dropping the first character leaves the element's signature: "[I" gives "I" and
                // "[[I" gives "[I". The array class made from it is then called with the existing
                // Java array as instance, so no new array is filled.
                Py element = Py::steal(PyUnicode_Substring(sig, 1, PyUnicode_GET_LENGTH(sig)));
                Py array_class = jarray(element.get());
                Py empty = Py::steal(PyTuple_New(0));
                Py kwargs = Py::steal(PyDict_New());
                if (PyDict_SetItem(kwargs.get(), TWK_ID("instance"), converted[i]) < 0) throw_error();
                contents = Py::steal(PyObject_Call(array_class.get(), empty.get(), kwargs.get()));
            }
            // The slice covers the whole sequence: a list [3, 1] passed for an "[I" that Java
            // sorts ends as [1, 3]. A TypeError, as from an object without slice assignment, is
            // ignored; other errors go to the handler below.
            if (PySequence_SetSlice(arg, 0, PY_SSIZE_T_MAX, contents.get()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
                PyErr_Clear();
            }
        } catch (const PyError &) {
            report_unraisable("JavaMethod.copy_output_args", __FILE__, __LINE__);
        }
    }
}

// args points into this object's own storage, so a copied or moved instance would still point into
// the old one. It is therefore filled in place through a reference.
struct PreparedArgs {
    PyObject *obj = nullptr;  // the instance, for an instance method
    Py packed;                // the varargs tuple, when packed
    PyObject **args = nullptr;  // borrowed, one per parameter
    size_t size = 0;

    // Copies the pointers but takes no references, so the caller's arguments and packed have to
    // outlive their use. Eight entries fit in small_; nine go to large_.
    void assign(PyObject *const *from, Py_ssize_t n) {
        size = static_cast<size_t>(n);
        if (size > 8) {
            large_.assign(from, from + n);
            args = large_.data();
        } else {
            std::copy(from, from + n, small_);
            args = small_;
        }
    }

  private:
    PyObject *small_[8];
    std::vector<PyObject *> large_;
};

// Splits off the instance, packs varargs and checks the count, leaving exactly nparams entries in
// out.args. Nothing is converted yet.
void check_args(const CallState &m, TWKEnvObject *env, PyObject *const *args, Py_ssize_t nargs, PreparedArgs &out) {
    PyObject *method = m.method;
    if (m.takes_instance()) {
        Py description;
        PyObject *cls = m.object()->pub.base.base.cls;  // borrowed for the test alone
        if (nargs == 0) {
            description = Py::steal(PyUnicode_FromString("nothing"));
        } else if (!PyType_Check(cls) || !PyObject_TypeCheck(args[0], reinterpret_cast<PyTypeObject *>(cls))) {
            Py type_name = attr(reinterpret_cast<PyObject *>(Py_TYPE(args[0])), "__name__");
            description = Py::steal(PyUnicode_FromFormat("%U instance", type_name.get()));
        }
        if (description) {
            Py name = member_fqn(method);
            Py cls_name = cls_fullname(m.cls().get());
            raisef(PyExc_TypeError, "Unbound method %U must be called with %U instance as first argument (got %U instead)",
                   name.get(), cls_name.get(), description.get());
        }
        // From here args and nargs cover the declared parameters only, so the counts in the
        // messages below leave out the instance.
        out.obj = args[0];
        ++args;
        --nargs;
    }
    const Py_ssize_t n = m.nparams;
    if (m.is_varargs) {
        // The varargs parameter may receive nothing: with n = 2, one argument is enough and the
        // packed tuple is empty.
        if (nargs < n - 1) {
            Py count = Py::steal(PyLong_FromSsize_t(n - 1));
            Py text = plural(count.get(), TWK_ID("argument"));
            Py name = member_fqn(method);
            raisef(PyExc_TypeError, "%U takes at least %U (%zd given)", name.get(), text.get(), nargs);
        }
        // An array passed in the last place is used as it is, but only when the count is exactly
        // n. That test comes first and also guards the read of args[n - 1].
        const bool as_array = nargs == n && assignable_to_array(env, m.sig(n - 1), args[n - 1]);
        if (!as_array) {
            // With n = 2 and four arguments, the first stays alone and the other three fill the
            // tuple, which gives two entries again.
            out.packed = Py::steal(PyTuple_New(nargs - (n - 1)));
            for (Py_ssize_t i = n - 1; i < nargs; ++i) {
                PyTuple_SET_ITEM(out.packed.get(), i - (n - 1), Py::borrow(args[i]).release());
            }
            std::vector<PyObject *> all(args, args + (n - 1));
            // The vector borrows the tuple, and out.packed is what keeps it alive after this
            // function returns. assign copies the pointers, so the vector itself may go.
            all.push_back(out.packed.get());
            out.assign(all.data(), n);
            return;
        }
    }
    if (nargs != n) {
        Py count = Py::steal(PyLong_FromSsize_t(n));
        Py text = plural(count.get(), TWK_ID("argument"));
        Py name = member_fqn(method);
        raisef(PyExc_TypeError, "%U takes %U (%zd given)", name.get(), text.get(), nargs);
    }
    out.assign(args, nargs);
}

// Fills the JNI arguments; the first failing position, in order, ends the
// call. The raw references are read last: a primitive's conversion may run
// Python code (__index__), which must find no reference taken yet. An
// object position with no converted value takes its String from `strings`.
void populate_args(const CallState &m, PyObject *const *converted, const jobject *strings, jvalue *jargs) {
    for (Py_ssize_t i = 0; i < m.nparams; ++i) {
        if (m.kind(i) == 'L') {
            if (converted[i]) require_ref(converted[i]);
        } else {
            populate(m.kind(i), converted[i], jargs[i]);
        }
    }
    for (Py_ssize_t i = 0; i < m.nparams; ++i) {
        if (m.kind(i) == 'L') jargs[i].l = converted[i] ? ref_obj(converted[i]) : strings[i];
    }
}

// call_proxy with a holder of its own for each String that has none.
Py call_proxy_holding(const CallState &m, JNIEnv *j, PyObject *obj, PyObject *const *converted,
                      const jobject *strings, Py_ssize_t n) {
    SmallArray<Py> made(static_cast<size_t>(n));
    SmallArray<PyObject *> all(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const auto k = static_cast<size_t>(i);
        if (!converted[i]) made[k] = Py::steal(reinterpret_cast<PyObject *>(LocalRef_create(j, strings[i])));
        all[k] = converted[i] ? converted[i] : made[k].get();
    }
    return call_proxy(m, obj, all.data(), n);
}

Py construct(const CallState &m, TWKEnvObject *env, jvalue *jargs) {
    return Py::steal_nullable(reinterpret_cast<PyObject *>(new_object_global(env, m.klass_ref(), m.id, jargs)));
}

Py call_converted(const CallState &m, TWKEnvObject *env, PyObject *obj, PyObject *const *converted,
                  const jobject *strings, bool is_virtual) {
    const Py_ssize_t n = m.nparams;
    SmallArray<jvalue> jargs(static_cast<size_t>(n));
    populate_args(m, converted, strings, jargs.data());
    switch (m.lookup) {
        case Lookup::Constructor: return construct(m, env, jargs.data());
        case Lookup::Static: return invoke(m, env, Route::Static, nullptr, jargs.data());
        default: break;
    }
    if (takes_proxy_route(m, obj, is_virtual)) return call_proxy_holding(m, env->j_env, obj, converted, strings, n);
    Py this_ref = checked_this(m, env->j_env, obj);
    return invoke(m, env, is_virtual ? Route::Virtual : Route::Nonvirtual, as_ref(this_ref.get()), jargs.data());
}

// A converted object argument may hold a local reference until the call
// returns. Of the 16 that JNI promises a frame, this many arguments and the
// call's own references fit in; a call with more asks for room first.
constexpr Py_ssize_t kArgsInPromisedRefs = 8;

}  // namespace

Py call_method(PyObject *method, PyObject *const *args, Py_ssize_t nargs, bool is_virtual) {
    const CallState m(method);
    if (m.is_abstract && !is_virtual) {
        Py name = member_fqn(method);
        raisef(PyExc_NotImplementedError, "%U is abstract and cannot be called", name.get());
    }
    JNIEnv *j = jnienv();
    StackEnv env(j);
    PreparedArgs prepared;
    check_args(m, env.get(), args, nargs, prepared);
    const Py_ssize_t n = m.nparams;
    if (n > kArgsInPromisedRefs) ensure_local_capacity(j, n + kArgsInPromisedRefs);
    SmallArray<Py> converted(static_cast<size_t>(n));
    SmallArray<PyObject *> raw(static_cast<size_t>(n));  // null where a String is in `strings`
    StringArgs strings(j, static_cast<size_t>(n));
    bool has_array_arg = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const auto k = static_cast<size_t>(i);
        if (m.kind(i) == 'L' && strings.make(k, m.sig(i), prepared.args[k])) continue;
        converted[k] = convert_arg(j, m.kind(i), m.sig(i), prepared.args[k]);
        raw[k] = converted[k].get();
        if (m.kind(i) == 'L' && PyUnicode_READ_CHAR(m.sig(i), 0) == '[') has_array_arg = true;
    }
    Py result = call_converted(m, env.get(), prepared.obj, raw.data(), strings.data(), is_virtual);
    if (result && has_array_arg) copy_output_args(m, j, prepared.args, raw.data(), n);
    return result;
}

namespace {

PyObject *call_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                     PyObject *const *kwvalues, PyObject *kwdict) {
    // Takes keywords in either form, a tuple of names with separate values or a dict, and accepts
    // only virtual; without it the call is non-virtual. A Java exception arrives as an empty
    // result and not as a throw, so its traceback entry is added by hand before the null is
    // returned.
    return TWK_GUARD("JavaMethod.__call__", static_cast<PyObject *>(nullptr), {
        bool is_virtual = false;
        auto take = [&](PyObject *key, PyObject *value) {
            if (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, "virtual") != 0) {
                raisef(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__call__", key);
            }
            is_virtual = truth(value);
        };
        if (kwnames) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) take(PyTuple_GET_ITEM(kwnames, i), kwvalues[i]);
        }
        if (kwdict) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwdict, &pos, &key, &value)) take(key, value);
        }
        Py result = call_method(self, args, nargs, is_virtual);
        if (!result) add_traceback("JavaMethod.__call__", __FILE__, __LINE__);
        return result.release();
    });
}

// ---- C-level table slots, with the converted arguments as a list ----

PyObject *check_args_slot(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *args) {
    // Gives a pair: the instance or None, and a tuple with one entry per parameter in which
    // varargs are already packed. The values are still unconverted.
    return TWK_GUARD("JavaMethod.check_args", static_cast<PyObject *>(nullptr), {
        const CallState m(reinterpret_cast<PyObject *>(self));
        Py tuple = Py::steal(PySequence_Tuple(args));
        PreparedArgs prepared;
        check_args(m, env, &PyTuple_GET_ITEM(tuple.get(), 0), PyTuple_GET_SIZE(tuple.get()), prepared);
        Py rest = Py::steal(PyTuple_New(static_cast<Py_ssize_t>(prepared.size)));
        for (size_t i = 0; i < prepared.size; ++i) {
            // prepared only borrows its entries from tuple and packed, which end with this block,
            // so the returned tuple needs references of its own.
            PyTuple_SET_ITEM(rest.get(), static_cast<Py_ssize_t>(i), Py::borrow(prepared.args[i]).release());
        }
        return PyTuple_Pack(2, prepared.obj ? prepared.obj : Py_None, rest.get());
    });
}

// The slot a C caller chose must fit how the method ID was looked up.
void check_slot(const CallState &m, int route) {
    // Indexed by the route numbers of list_call: 0 constructor, 1 static, 2 virtual, 3
    // non-virtual. Route 4, the proxy call, has no entry, and the bound on route keeps it from
    // reading past the tables.
    static const char *const wanted[] = {"a constructor", "a static method", "an instance method",
                                         "an instance method"};
    const Lookup needed[] = {Lookup::Constructor, Lookup::Static, Lookup::Instance, Lookup::Instance};
    if (route < 4 && m.lookup != needed[route]) {
        Py name = member_fqn(m.method);
        raisef(PyExc_TypeError, "%U is not %s", name.get(), wanted[route]);
    }
}

Py list_call(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *obj, PyObject *p2j_args, int route) {
    const CallState m(reinterpret_cast<PyObject *>(self));
    check_slot(m, route);
    if (!PyList_Check(p2j_args) || PyList_GET_SIZE(p2j_args) != m.nparams) {
        raise(PyExc_TypeError, "p2j_args must be a list with one entry per parameter");
    }
    // A tuple holds the entries: filling the JNI arguments may run Python code that changes the list.
    Py entries = Py::steal(PyList_AsTuple(p2j_args));
    PyObject *const *converted = &PyTuple_GET_ITEM(entries.get(), 0);
    const Py_ssize_t n = m.nparams;
    SmallArray<jvalue> jargs(static_cast<size_t>(n));
    populate_args(m, converted, nullptr, jargs.data());
    switch (route) {
        case 0: return construct(m, env, jargs.data());
        case 1: return invoke(m, env, Route::Static, nullptr, jargs.data());
        case 4: return call_proxy(m, obj, converted, n);
        default: {
            if (takes_proxy_route(m, obj, route == 2)) return call_proxy(m, obj, converted, n);
            Py this_ref = checked_this(m, env->j_env, obj);
            return invoke(m, env, route == 2 ? Route::Virtual : Route::Nonvirtual, as_ref(this_ref.get()), jargs.data());
        }
    }
}

// There is no instance yet, so obj is null. The new reference passes to the C caller; null means
// that an exception is set.
TWKGlobalRefObject *call_constructor_slot(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *p2j_args) {
    return TWK_GUARD("JavaMethod.call_constructor", static_cast<TWKGlobalRefObject *>(nullptr),
                     { return list_call(self, env, nullptr, p2j_args, 0).release_as<TWKGlobalRefObject>(); });
}
PyObject *call_static_slot(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *p2j_args) {
    return TWK_GUARD("JavaMethod.call_static_method", static_cast<PyObject *>(nullptr),
                     { return list_call(self, env, nullptr, p2j_args, 1).release(); });
}
PyObject *call_virtual_slot(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *obj, PyObject *p2j_args) {
    return TWK_GUARD("JavaMethod.call_virtual_method", static_cast<PyObject *>(nullptr),
                     { return list_call(self, env, obj, p2j_args, 2).release(); });
}
PyObject *call_nonvirtual_slot(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *obj, PyObject *p2j_args) {
    return TWK_GUARD("JavaMethod.call_nonvirtual_method", static_cast<PyObject *>(nullptr),
                     { return list_call(self, env, obj, p2j_args, 3).release(); });
}
// The C caller has chosen the proxy route itself, so neither takes_proxy_route nor checked_this is
// run for it.
PyObject *call_proxy_slot(TWKJavaMethodObject *self, TWKEnvObject *env, PyObject *obj, PyObject *p2j_args) {
    return TWK_GUARD("JavaMethod.call_proxy_method", static_cast<PyObject *>(nullptr),
                     { return list_call(self, env, obj, p2j_args, 4).release(); });
}

}  // namespace

#if TWK_HAVE_VECTORCALL
PyObject *method_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // nargsf may carry a flag bit beside the count, which PyVectorcall_NARGS removes. Keyword
    // values follow the positional ones: with two arguments and virtual=True, nargs is 2 and the
    // value is args[2].
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return call_entry(self, args, nargs, kwnames, args + nargs, nullptr);
}
#endif

PyObject *method_tp_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    // An empty keyword dict is passed as null, so call_entry has nothing to walk through.
    return call_entry(self, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr, nullptr,
                      kwargs && PyDict_GET_SIZE(kwargs) ? kwargs : nullptr);
}

// Has to run before C callers go through JavaMethod_vtable, as this is where these entries receive
// their functions.
void fill_method_slots() {
    JavaMethod_vtable.check_args = check_args_slot;
    JavaMethod_vtable.call_constructor = call_constructor_slot;
    JavaMethod_vtable.call_virtual_method = call_virtual_slot;
    JavaMethod_vtable.call_nonvirtual_method = call_nonvirtual_slot;
    JavaMethod_vtable.call_proxy_method = call_proxy_slot;
    JavaMethod_vtable.call_static_method = call_static_slot;
}

}  // namespace twk
