// Java arrays: the function jarray, the metaclass ArrayClass of the array
// classes and the mixin JavaArray that gives array objects their sequence
// behaviour (construction, element access, text, equality, concatenation and
// the byte export).
//
// An array object is an instance of a heap class made by JavaClass.__new__
// with the bases (JavaArray, Cloneable, Serializable, JavaObject); JavaArray
// adds no fields, so the object's state lives in its instance dictionary:
// _tarnwick_this (the GlobalRef of the Java array), _tarnwick_real_obj and
// _tarnwick_len. Element access reads _tarnwick_len and _tarnwick_this
// straight from that dictionary and calls the JNI region functions itself.
#include "core/primitives.h"
#include "model/model.h"
#include "support/types.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/module_state.h"

#include <climits>
#include <cstring>

namespace twk {

PyTypeObject ArrayClass_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject JavaArray_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

// Interned names, made once by ready_array_types.
struct Names {
    PyObject *len, *this_, *real_obj, *tarnwick_name;
    PyObject *kind_sig[128];  // the one-letter element signatures of the primitive kinds
};
Names names{};

// ---- Element kinds -------------------------------------------------------------
// The first letter of the element signature; 'L' stands for every reference
// kind ("L..." and "[..."), 0 for a signature of no kind.
constexpr char kReference = 'L';

char kind_of_letter(Py_UCS4 c) noexcept {
    switch (c) {
        case 'Z': case 'B': case 'C': case 'S': case 'I': case 'J': case 'F': case 'D':
            return static_cast<char>(c);
        case 'L': case '[':
            return kReference;
        default:
            return 0;
    }
}

// The __name__ of a class (new reference).
Py class_name(PyTypeObject *type) {
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        return Py::borrow(reinterpret_cast<PyHeapTypeObject *>(type)->ht_name);
    }
    const char *dot = std::strrchr(type->tp_name, '.');
    return Py::steal(PyUnicode_FromString(dot ? dot + 1 : type->tp_name));
}

// The element signature of an array class: its name without the first character.
Py element_sig(PyTypeObject *type) {
    Py name = class_name(type);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name.get());
    return Py::steal(PyUnicode_Substring(name.get(), n > 0 ? 1 : 0, n));
}

[[noreturn]] void raise_invalid_signature(PyTypeObject *type) {
    Py sig = element_sig(type);
    raisef(PyExc_ValueError, "Invalid signature '%U'", sig.get());
}

// The element kind of an array class, cached in the class object; ValueError
// for a class whose name gives no kind.
char element_kind(PyTypeObject *type) {
    JavaClassObject *java_class = nullptr;
    if (Py_TYPE(type) == &ArrayClass_Type || is_java_class(reinterpret_cast<PyObject *>(type))) {
        java_class = reinterpret_cast<JavaClassObject *>(type);
        if (java_class->element_kind) return java_class->element_kind;
    }
    Py name = class_name(type);
    const char kind =
        PyUnicode_GET_LENGTH(name.get()) >= 2 ? kind_of_letter(PyUnicode_READ_CHAR(name.get(), 1)) : 0;
    if (!kind) raise_invalid_signature(type);
    if (java_class) java_class->element_kind = kind;
    return kind;
}

// The element signature that p2j is given for a write: the letter itself for
// a primitive kind, else the whole element signature.
Py write_sig(PyTypeObject *type, char kind) {
    if (kind != kReference) return Py::borrow(names.kind_sig[static_cast<int>(kind)]);
    return element_sig(type);
}

// ---- JNI region functions by element type ----------------------------------------
template <class J>
struct Region;

#define TWK_REGION(Type, jtype)                                             \
    template <>                                                             \
    struct Region<jtype> {                                                  \
        using Array = jtype##Array;                                         \
        static constexpr auto get = &JNIEnv::Get##Type##ArrayRegion;        \
        static constexpr auto set = &JNIEnv::Set##Type##ArrayRegion;        \
    };
TWK_REGION(Boolean, jboolean)
TWK_REGION(Byte, jbyte)
TWK_REGION(Char, jchar)
TWK_REGION(Short, jshort)
TWK_REGION(Int, jint)
TWK_REGION(Long, jlong)
TWK_REGION(Float, jfloat)
TWK_REGION(Double, jdouble)
#undef TWK_REGION

// Raises the Java exception pending in `env`.
[[noreturn]] void raise_pending(JNIEnv *env) {
    StackEnv stack(env);
    check_exception(stack.get());
    raise(PyExc_SystemError, "a pending Java exception vanished");
}

inline void check_pending(JNIEnv *env) {
    if (env->ExceptionCheck()) raise_pending(env);
}

template <class J>
Py read_element(JNIEnv *env, jobject array, jsize index) {
    J element{};
    (env->*Region<J>::get)(static_cast<typename Region<J>::Array>(array), index, 1, &element);
    check_pending(env);  // an index outside the array is a pending Java exception
    return to_python(element);
}

template <class J>
void write_element(JNIEnv *env, jobject array, jsize index, PyObject *value) {
    const J element = from_python<J>(value);  // raises before anything is written
    (env->*Region<J>::set)(static_cast<typename Region<J>::Array>(array), index, 1, &element);
    check_pending(env);
}

Py read_reference(JNIEnv *env, jobject array, jsize index) {
    jobject element = env->GetObjectArrayElement(static_cast<jobjectArray>(array), index);
    if (env->ExceptionCheck()) {
        if (element) env->DeleteLocalRef(element);
        raise_pending(env);
    }
    if (!element) return none();
    Py holder = Py::steal(LocalRef_adopt(env, element));  // owns the local reference from here
    return Py::steal(j2p(env, holder.as<TWKJNIRefObject>()));
}

// The GlobalRefs of the array classes of the kinds ("[I" ..., and
// "[Ljava/lang/Object;" for every reference kind), looked up once.
Global kind_classes[128];

// _tarnwick_this is Python's to change, so before JNI sees it as an array
// it must be a GlobalRef to an array of the class's element kind (for a
// reference kind, an instance of the class's own array class too). A passed
// check is remembered for the holder.
void check_array_ref(JNIEnv *env, PyObject *ref, PyTypeObject *type, char kind) {
    if (holder_checked(ref, type, kind)) return;
    if (Py_TYPE(ref) != &GlobalRef_Type) {
        raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(ref)->tp_name, GlobalRef_Type.tp_name);
    }
    jobject array = ref_obj(ref);
    if (!array) raise(PyExc_ValueError, "the array object holds a null reference");
    StackEnv stack(env);
    Global &kind_class = kind_classes[static_cast<int>(kind)];
    if (!kind_class) {
        Py kind_sig = Py::steal(kind == kReference ? PyUnicode_FromString("[Ljava/lang/Object;")
                                                   : PyUnicode_FromFormat("[%c", kind));
        kind_class.set(Py::steal(TWKEnv_FindClass(stack.get(), kind_sig.get())));
    }
    bool fits = env->IsInstanceOf(array, static_cast<jclass>(ref_obj(kind_class.get())));
    if (fits && kind == kReference && is_java_class(reinterpret_cast<PyObject *>(type))) {
        fits = env->IsInstanceOf(array, static_cast<jclass>(class_ref(reinterpret_cast<PyObject *>(type))->obj));
    }
    if (!fits) {
        Py want = sig_to_java(class_name(type).get());
        Py got = sig_to_java(object_sig(stack.get(), as_ref(ref)).get());
        raisef(PyExc_TypeError, "a %U object cannot use a %U as its Java array", want.get(), got.get());
    }
    mark_holder_checked(ref, type, kind);
}

// ---- The state of one array object -------------------------------------------------
// The attribute of `self` read from its instance dictionary; when it is not
// there, the ordinary attribute read (which raises the proper AttributeError).
Py own_attr(PyObject *self, PyObject *dict, PyObject *name) {
    if (dict) {
        if (PyObject *v = PyDict_GetItemWithError(dict, name)) return Py::borrow(v);
        if (PyErr_Occurred()) throw_error();
    }
    return Py::steal(PyObject_GetAttr(self, name));
}

Py instance_dict(PyObject *self) {
    PyObject *dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();  // no dictionary: the attribute reads go the generic way
    }
    return Py::steal_nullable(dict);
}

// What the element routines of one operation need: the length, then, once
// bound, the Java array, its element kind and the thread's environment.
class ArrayAccess {
  public:
    explicit ArrayAccess(PyObject *self) : self_(self), dict_(instance_dict(self)) {}

    // Reads _tarnwick_len (once).
    ArrayAccess &load_length() {
        if (len_) return *this;
        len_ = own_attr(self_, dict_.get(), names.len);
        if (PyLong_CheckExact(len_.get())) {
            length_ = PyLong_AsSsize_t(len_.get());
            if (length_ == -1 && PyErr_Occurred()) throw_error();
        }
        return *this;
    }
    // _tarnwick_len as an object, for Python comparisons; after load_length.
    PyObject *len_object() const noexcept { return len_.get(); }
    // _tarnwick_len when it is an exact int that is not negative, else -1; after load_length.
    Py_ssize_t length() const noexcept { return length_ >= 0 ? length_ : -1; }
    // _tarnwick_len as a size (the result of __len__).
    Py_ssize_t checked_length() {
        load_length();
        if (length_ >= 0) return length_;
        const Py_ssize_t n = PyNumber_AsSsize_t(len_.get(), PyExc_OverflowError);
        if (n == -1 && PyErr_Occurred()) throw_error();
        if (n < 0) raise(PyExc_ValueError, "__len__() should return >= 0");
        return n;
    }

    // Takes _tarnwick_this, the element kind and the environment.
    ArrayAccess &bind() {
        if (env_) return *this;
        this_ = own_attr(self_, dict_.get(), names.this_);
        kind_ = element_kind(Py_TYPE(self_));
        JNIEnv *env = jnienv();
        check_array_ref(env, this_.get(), Py_TYPE(self_), kind_);
        array_ = ref_obj(this_.get());
        env_ = env;
        return *this;
    }

    JNIEnv *env() const noexcept { return env_; }
    jobject array() const noexcept { return array_; }
    char kind() const noexcept { return kind_; }

    // array_get: the element's Python value, by the kind of the object's class.
    Py get(jsize index) const {
        switch (kind_) {
            case 'Z': return read_element<jboolean>(env_, array_, index);
            case 'B': return read_element<jbyte>(env_, array_, index);
            case 'C': return read_element<jchar>(env_, array_, index);
            case 'S': return read_element<jshort>(env_, array_, index);
            case 'I': return read_element<jint>(env_, array_, index);
            case 'J': return read_element<jlong>(env_, array_, index);
            case 'F': return read_element<jfloat>(env_, array_, index);
            case 'D': return read_element<jdouble>(env_, array_, index);
            default: return read_reference(env_, array_, index);
        }
    }

    // The signature that writes convert for: that of the Java array's run-time
    // class. A wrapper whose _tarnwick_real_obj is None has the run-time class
    // as its class, and a primitive array's class is always its run-time class.
    Py runtime_write_sig() {
        if (kind_ != kReference) return write_sig(Py_TYPE(self_), kind_);
        Py real = own_attr(self_, dict_.get(), names.real_obj);
        if (real.get() == Py_None) return element_sig(Py_TYPE(self_));
        StackEnv stack(env_);
        Py sig = object_sig(stack.get(), as_ref(this_.get()));
        return Py::steal(PyUnicode_Substring(sig.get(), 1, PyUnicode_GET_LENGTH(sig.get())));
    }

    // array_set: `value` converted by p2j for `sig`, then written.
    void set(jsize index, PyObject *value, PyObject *sig) const {
        Py converted = to_java(env_, sig, value);
        switch (kind_) {
            case 'Z': return write_element<jboolean>(env_, array_, index, converted.get());
            case 'B': return write_element<jbyte>(env_, array_, index, converted.get());
            case 'C': return write_element<jchar>(env_, array_, index, converted.get());
            case 'S': return write_element<jshort>(env_, array_, index, converted.get());
            case 'I': return write_element<jint>(env_, array_, index, converted.get());
            case 'J': return write_element<jlong>(env_, array_, index, converted.get());
            case 'F': return write_element<jfloat>(env_, array_, index, converted.get());
            case 'D': return write_element<jdouble>(env_, array_, index, converted.get());
            default: {
                if (!is_ref(converted.get())) {
                    raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(converted.get())->tp_name,
                           JNIRef_Type.tp_name);
                }
                env_->SetObjectArrayElement(static_cast<jobjectArray>(array_), index, ref_obj(converted.get()));
                check_pending(env_);  // an element the array cannot hold is an ArrayStoreException
                return;
            }
        }
    }

  private:
    PyObject *self_;  // borrowed
    Py dict_, len_, this_;
    Py_ssize_t length_ = -1;
    jobject array_ = nullptr;
    char kind_ = 0;
    JNIEnv *env_ = nullptr;
};

// ---- Keys ------------------------------------------------------------------------
const char *short_type_name(PyObject *o) noexcept {
    const char *name = Py_TYPE(o)->tp_name;
    const char *dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

[[noreturn]] void raise_index_error(PyObject *key) {
    Py text = Py::steal(PyObject_Str(key));
    PyErr_SetObject(PyExc_IndexError, text.get());
    throw_error();
}

// The checked index for a key: IndexError(str(key)) outside 0 <= key < len,
// TypeError for a slice or any other non-int.
jsize checked_index(ArrayAccess &access, PyObject *key) {
    if (!PyLong_Check(key)) {
        if (PySlice_Check(key)) raise(PyExc_TypeError, "jarray does not support slice syntax");
        raisef(PyExc_TypeError, "%s object is not a valid index", short_type_name(key));
    }
    access.load_length();
    if (access.length() >= 0) {
        int overflow = 0;
        const long long k = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (k == -1 && PyErr_Occurred()) throw_error();
        if (overflow || k < 0 || k >= access.length()) raise_index_error(key);
        return static_cast<jsize>(k);
    }
    // A length that is not an exact int: Python comparisons.
    Py zero = Py::steal(PyLong_FromLong(0));
    const int above = PyObject_RichCompareBool(zero.get(), key, Py_LE);
    if (above < 0) throw_error();
    const int below = above ? PyObject_RichCompareBool(key, access.len_object(), Py_LT) : 0;
    if (below < 0) throw_error();
    if (!below) raise_index_error(key);
    const long long k = PyLong_AsLongLong(key);
    if (k == -1 && PyErr_Occurred()) throw_error();
    if (k > INT_MAX) raise_index_error(key);  // no Java array is that long
    return static_cast<jsize>(k);
}

// (self,) + args: the slots get their arguments without self, and the
// argument errors count it, as those of a Python method do.
Py with_self(PyObject *self, PyObject *args) {
    Py full = Py::steal(PyTuple_New(PyTuple_GET_SIZE(args) + 1));
    PyTuple_SET_ITEM(full.get(), 0, Py::borrow(self).release());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        PyTuple_SET_ITEM(full.get(), i + 1, Py::borrow(PyTuple_GET_ITEM(args, i)).release());
    }
    return full;
}

// ---- Construction -------------------------------------------------------------------
// Releases a buffer view on every path.
class BufferView {
  public:
    BufferView() noexcept { std::memset(&view_, 0, sizeof view_); }
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;

    // False, with no error set, when `value` gives no view of this kind.
    bool open(PyObject *value) {
        if (PyObject_GetBuffer(value, &view_, PyBUF_RECORDS_RO) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
            PyErr_Clear();
            return false;
        }
        held_ = true;
        return true;
    }
    const Py_buffer &get() const noexcept { return view_; }

  private:
    Py_buffer view_;
    bool held_ = false;
};

// Unsigned bytes or chars, with or without a byte-order prefix.
bool is_byte_format(const char *format) noexcept {
    if (!format) return true;
    if (*format && std::strchr("@=<>!", *format)) ++format;
    return (format[0] == 'B' || format[0] == 'c') && format[1] == '\0';
}

// The single-copy path of a byte array: only for a C-contiguous one-dimensional
// buffer of bytes whose size is the array's length. False when the value
// does not qualify; nothing is written then.
bool copy_byte_buffer(const ArrayAccess &access, PyObject *value, Py_ssize_t length) {
    BufferView view;
    if (!view.open(value)) return false;
    const Py_buffer &b = view.get();
    if (b.ndim != 1 || b.itemsize != 1 || !is_byte_format(b.format) || b.len != length ||
        !PyBuffer_IsContiguous(&b, 'C')) {
        return false;
    }
    JNIEnv *env = access.env();
    env->SetByteArrayRegion(static_cast<jbyteArray>(access.array()), 0, static_cast<jsize>(length),
                            static_cast<const jbyte *>(b.buf));
    check_pending(env);
    return true;
}

[[noreturn]] void raise_fewer_items(PyObject *value, Py_ssize_t count, Py_ssize_t length) {
    raisef(PyExc_ValueError, "%.200s object yielded %zd items, fewer than its length %zd", short_type_name(value),
           count, length);
}

// The element loop of __init__ for a primitive kind: items converted one by
// one (p2j, then the kind's own conversion) into a buffer that is written
// with one region call per chunk. The outcome is that of one write per item:
// a failure leaves the items before it written, and an item beyond `length`
// meets the Java bounds check (ArrayIndexOutOfBoundsException). Not inlined:
// its buffer stays out of the frame of JavaArray_init, which nested Object
// arrays stack up once per level.
template <class J>
[[gnu::noinline]] void copy_primitive_items(const ArrayAccess &access, PyObject *value, PyObject *items,
                                            Py_ssize_t length, PyObject *sig) {
    constexpr Py_ssize_t kChunk = 512;
    J buffer[kChunk];
    JNIEnv *env = access.env();
    auto array = static_cast<typename Region<J>::Array>(access.array());
    Py_ssize_t start = 0, filled = 0;
    auto flush = [&] {
        if (!filled) return;
        (env->*Region<J>::set)(array, static_cast<jsize>(start), static_cast<jsize>(filled), buffer);
        start += filled;
        filled = 0;
        check_pending(env);
    };
    try {
        while (PyObject *raw = PyIter_Next(items)) {
            Py item = Py::steal(raw);
            Py converted = to_java(env, sig, item.get());
            const J element = from_python<J>(converted.get());
            if (start + filled == length) {
                flush();
                (env->*Region<J>::set)(array, static_cast<jsize>(length), 1, &element);
                check_pending(env);
                raise(PyExc_SystemError, "a Java array took more elements than its length");
            }
            buffer[filled++] = element;
            if (filled == kChunk) flush();
        }
        if (PyErr_Occurred()) throw_error();
        flush();
    } catch (const PyError &) {
        if (filled) {
            SavedError first;  // the items before the failure still go in; the failure is what is raised
            try {
                flush();
            } catch (const PyError &) {
            }
        }
        throw;
    }
    if (start < length) raise_fewer_items(value, start, length);
}

// The element loop of __init__: each item of `value` written in turn. More
// items than `length` fail at the Java bounds check of the first extra one;
// fewer are a ValueError.
void copy_items(const ArrayAccess &access, PyObject *value, Py_ssize_t length, PyObject *sig) {
    Py items = Py::steal(PyObject_GetIter(value));
    switch (access.kind()) {
        case 'Z': return copy_primitive_items<jboolean>(access, value, items.get(), length, sig);
        case 'B': return copy_primitive_items<jbyte>(access, value, items.get(), length, sig);
        case 'C': return copy_primitive_items<jchar>(access, value, items.get(), length, sig);
        case 'S': return copy_primitive_items<jshort>(access, value, items.get(), length, sig);
        case 'I': return copy_primitive_items<jint>(access, value, items.get(), length, sig);
        case 'J': return copy_primitive_items<jlong>(access, value, items.get(), length, sig);
        case 'F': return copy_primitive_items<jfloat>(access, value, items.get(), length, sig);
        case 'D': return copy_primitive_items<jdouble>(access, value, items.get(), length, sig);
        default: break;
    }
    Py_ssize_t count = 0;
    while (PyObject *raw = PyIter_Next(items.get())) {
        Py item = Py::steal(raw);
        // At index `length` the Java write raises ArrayIndexOutOfBoundsException.
        access.set(static_cast<jsize>(count), item.get(), sig);
        ++count;
    }
    if (PyErr_Occurred()) throw_error();
    if (count < length) raise_fewer_items(value, count, length);
}

// A new zero-filled Java array of the class's kind, as a GlobalRef: its local
// reference is gone before the items convert, which nest one array per level.
Py new_java_array(TWKEnvObject *env, PyTypeObject *type, char kind, PyObject *length) {
    const TWKEnv_vtable &vt = TWKEnv_vtable_instance;
    TWKLocalRefObject *r = nullptr;
    switch (kind) {
        case 'Z': r = vt.NewBooleanArray(env, length); break;
        case 'B': r = vt.NewByteArray(env, length); break;
        case 'C': r = vt.NewCharArray(env, length); break;
        case 'S': r = vt.NewShortArray(env, length); break;
        case 'I': r = vt.NewIntArray(env, length); break;
        case 'J': r = vt.NewLongArray(env, length); break;
        case 'F': r = vt.NewFloatArray(env, length); break;
        case 'D': r = vt.NewDoubleArray(env, length); break;
        default: {
            Py sig = element_sig(type);
            Py klass = Py::steal(vt.FindClass(env, sig.get()));
            r = vt.NewObjectArray(env, length, klass.as<TWKJNIRefObject>());
        }
    }
    Py local = Py::steal(r);
    return Py::steal(global_ref(local.as<TWKJNIRefObject>()));
}

int array_init(PyObject *self, PyObject *args, PyObject *kwargs, bool fresh) {
    return TWK_GUARD("JavaArray.__init__", -1, {
        static const Params params{.names = {"self", "length_or_value"}, .npositional = 2, .nrequired = 2};
        Py full = with_self(self, args);
        Args parsed;
        parse_args("__init__", params, full.get(), kwargs, parsed);
        PyObject *length_or_value = parsed[1];

        Py value, length;
        Py_ssize_t n = 0;
        if (PyLong_Check(length_or_value)) {
            length = Py::borrow(length_or_value);  // a negative length is refused by the core
        } else {
            value = Py::borrow(length_or_value);
            n = PyObject_Size(length_or_value);
            if (n < 0) throw_error();
            length = Py::steal(PyLong_FromSsize_t(n));
        }

        JNIEnv *j = jnienv();
        StackEnv env(j);
        PyTypeObject *type = Py_TYPE(self);
        const char kind = element_kind(type);
        const uint64_t seen = instance_stores();  // no wrapper of the new array can be cached
        Py global = new_java_array(env.get(), type, kind, length.get());
        set_this(self, global.get(), nullptr, seen, fresh);
        mark_holder_checked(global.get(), type, kind);  // made here for this class
        // __init__ called again on a live object binds a new array: its length goes with it.
        Py made_length = Py::steal(PyLong_FromLong(j->GetArrayLength(static_cast<::jarray>(ref_obj(global.get())))));
        if (PyObject_GenericSetAttr(self, names.len, made_length.get()) < 0) throw_error();
        if (!value || n <= 0) return 0;

        ArrayAccess access(self);
        access.bind();
        if (kind == 'B' && copy_byte_buffer(access, value.get(), n)) return 0;
        Py sig = write_sig(type, kind);  // a new array's class is its run-time class
        copy_items(access, value.get(), n, sig.get());
        return 0;
    });
}

int JavaArray_init(PyObject *self, PyObject *args, PyObject *kwargs) { return array_init(self, args, kwargs, false); }

// ---- Element access --------------------------------------------------------------------
PyObject *JavaArray_subscript(PyObject *self, PyObject *key) {
    return TWK_GUARD("JavaArray.__getitem__", static_cast<PyObject *>(nullptr), {
        ArrayAccess access(self);
        const jsize index = checked_index(access, key);
        return access.bind().get(index).release();
    });
}

int JavaArray_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    return TWK_GUARD("JavaArray.__setitem__", -1, {
        if (!value) raise(PyExc_AttributeError, "__delitem__");
        ArrayAccess access(self);
        const jsize index = checked_index(access, key);
        access.bind();
        Py sig = access.runtime_write_sig();
        access.set(index, value, sig.get());
        return 0;
    });
}

// The sequence form used by iteration: the IndexError that ends an iteration
// is an expected result, raised without a traceback entry.
PyObject *JavaArray_item(PyObject *self, Py_ssize_t i) {
    try {
        ArrayAccess access(self);
        const Py_ssize_t n = access.checked_length();
        if (i < 0 || i >= n) {
            Py key = Py::steal(PyLong_FromSsize_t(i));
            raise_index_error(key.get());
        }
        return access.bind().get(static_cast<jsize>(i)).release();
    } catch (const PyError &) {
        if (PyErr_ExceptionMatches(PyExc_IndexError)) return nullptr;
    } catch (...) {
        set_error_from_cpp();
    }
    add_traceback("JavaArray.__getitem__", __FILE__, __LINE__);
    return nullptr;
}

Py_ssize_t JavaArray_length(PyObject *self) {
    return TWK_GUARD("JavaArray.__len__", static_cast<Py_ssize_t>(-1),
                     { return ArrayAccess(self).checked_length(); });
}

// ---- Text ----------------------------------------------------------------------------

Py format_array(PyObject *array) {
    RecursionGuard guard(" in the text of a Java array");
    ArrayAccess access(array);
    const Py_ssize_t n = access.checked_length();
    access.bind();
    Py parts = Py::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py item = access.get(static_cast<jsize>(i));
        Py text;
        if (is_java_array(item.get())) {
            text = format_array(item.get());
        } else if (PyUnicode_Check(item.get())) {
            text = Py::steal(PyUnicode_FromFormat("'%U'", item.get()));
        } else {
            text = Py::steal(PyObject_Repr(item.get()));
        }
        if (PyList_Append(parts.get(), text.get()) < 0) throw_error();
    }
    Py sep = Py::steal(PyUnicode_FromString(", "));
    Py joined = Py::steal(PyUnicode_Join(sep.get(), parts.get()));
    return Py::steal(PyUnicode_FromFormat("[%U]", joined.get()));
}

PyObject *JavaArray_repr(PyObject *self) {
    return TWK_GUARD("JavaArray.__repr__", static_cast<PyObject *>(nullptr), {
        Py sig = element_sig(Py_TYPE(self));
        Py items = format_array(self);
        return Py::steal(PyUnicode_FromFormat("jarray('%U')(%U)", sig.get(), items.get())).release();
    });
}

PyObject *JavaArray_str(PyObject *self) {
    return TWK_GUARD("JavaArray.__str__", static_cast<PyObject *>(nullptr),
                     { return Py::steal(PyObject_Repr(self)).release(); });
}

// ---- Byte export ------------------------------------------------------------------------
// An index value for the range checks, clamped far outside any Java array
// when it does not fit, so that sums cannot overflow.
long long clamped_index(PyObject *index) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    constexpr long long far = LLONG_MAX / 4;
    if (overflow) return overflow > 0 ? far : -far;
    return v < -far ? -far : v > far ? far : v;
}

PyObject *JavaArray_bytes(PyObject *self, PyObject *args, PyObject *kwargs) {
    return TWK_GUARD("JavaArray.__bytes__", static_cast<PyObject *>(nullptr), {
        static const Params params{.names = {"self", "offset", "length"}, .npositional = 3, .nrequired = 1};
        Py full = with_self(self, args);
        Args parsed;
        parse_args("__bytes__", params, full.get(), kwargs, parsed);

        Py name = class_name(Py_TYPE(self));
        if (PyUnicode_CompareWithASCIIString(name.get(), "[B") != 0) {
            Py java_name = sig_to_java(name.get());
            raisef(PyExc_TypeError, "Cannot call __bytes__ on %U, only on byte[]", java_name.get());
        }
        ArrayAccess access(self);
        access.bind();
        JNIEnv *env = access.env();
        const jsize real_length = env->GetArrayLength(static_cast<::jarray>(access.array()));

        PyObject *offset_arg = parsed[1] && parsed[1] != Py_None ? parsed[1] : nullptr;
        PyObject *length_arg = parsed[2] && parsed[2] != Py_None ? parsed[2] : nullptr;
        Py offset = offset_arg ? Py::steal(PyNumber_Index(offset_arg)) : Py::steal(PyLong_FromLong(0));
        const long long start = clamped_index(offset.get());
        if (start < 0 || start > real_length) {
            raisef(PyExc_IndexError, "__bytes__ offset %S is outside byte[] of length %d", offset.get(),
                   static_cast<int>(real_length));
        }
        long long count = real_length - start;
        if (length_arg) {
            Py length = Py::steal(PyNumber_Index(length_arg));
            count = clamped_index(length.get());
            if (count < 0) raisef(PyExc_ValueError, "__bytes__ length %S is negative", length.get());
            if (start + count > real_length) {
                raisef(PyExc_IndexError, "__bytes__ range of length %S from offset %S goes beyond byte[] of length %d",
                       length.get(), offset.get(), static_cast<int>(real_length));
            }
        }
        // One region copy straight into the new bytes object; no element buffer
        // of the VM is taken, so none can be missing or left unreleased.
        Py result = Py::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count)));
        if (count > 0) {
            auto *target = reinterpret_cast<jbyte *>(PyBytes_AS_STRING(result.get()));
            env->GetByteArrayRegion(static_cast<jbyteArray>(access.array()), static_cast<jsize>(start),
                                    static_cast<jsize>(count), target);
            check_pending(env);
        }
        return result.release();
    });
}

// ---- Equality ----------------------------------------------------------------------------
// __eq__: False for another length without reading an element; else every
// pair compared (no early exit), then all(). A TypeError anywhere gives
// NotImplemented.
Py array_equals(PyObject *self, PyObject *other) {
    try {
        ArrayAccess access(self);
        access.load_length();
        const Py_ssize_t other_length = PyObject_Size(other);
        if (other_length < 0) throw_error();
        Py other_len = Py::steal(PyLong_FromSsize_t(other_length));
        const int same = PyObject_RichCompareBool(access.len_object(), other_len.get(), Py_EQ);
        if (same < 0) throw_error();
        if (!same) return boolean(false);
        const Py_ssize_t n = access.checked_length();
        access.bind();
        Py others = Py::steal(PyObject_GetIter(other));
        Py results = Py::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py a = access.get(static_cast<jsize>(i));
            PyObject *b_raw = PyIter_Next(others.get());
            if (!b_raw) {
                if (PyErr_Occurred()) throw_error();
                break;
            }
            Py b = Py::steal(b_raw);
            Py r = Py::steal(PyObject_RichCompare(a.get(), b.get(), Py_EQ));
            if (PyList_Append(results.get(), r.get()) < 0) throw_error();
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.get()); ++i) {
            if (!truth(PyList_GET_ITEM(results.get(), i))) return boolean(false);
        }
        return boolean(true);
    } catch (const PyError &) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
        PyErr_Clear();
        return Py::borrow(Py_NotImplemented);
    }
}

PyObject *JavaArray_richcompare(PyObject *self, PyObject *other, int op) {
    if (op == Py_EQ) {
        return TWK_GUARD("JavaArray.__eq__", static_cast<PyObject *>(nullptr),
                         { return array_equals(self, other).release(); });
    }
    if (op == Py_NE) {
        return TWK_GUARD("JavaArray.__ne__", static_cast<PyObject *>(nullptr), {
            Py eq = Py::steal(PyObject_RichCompare(self, other, Py_EQ));
            return boolean(!truth(eq.get())).release();
        });
    }
    Py_RETURN_NOTIMPLEMENTED;
}

// ---- Concatenation -------------------------------------------------------------------------
void append_items(PyObject *list, PyObject *source) {
    Py items = Py::steal(PyObject_GetIter(source));
    while (PyObject *raw = PyIter_Next(items.get())) {
        Py item = Py::steal(raw);
        if (PyList_Append(list, item.get()) < 0) throw_error();
    }
    if (PyErr_Occurred()) throw_error();
}

// __add__(self, other) and __radd__(self, other) alike: list(chain(left, right)).
PyObject *JavaArray_add(PyObject *left, PyObject *right) {
    const char *qualname = is_java_array(left) ? "JavaArray.__add__" : "JavaArray.__radd__";
    return TWK_GUARD(qualname, static_cast<PyObject *>(nullptr), {
        Py result = Py::steal(PyList_New(0));
        append_items(result.get(), left);
        append_items(result.get(), right);
        return result.release();
    });
}

// ---- ArrayClass ------------------------------------------------------------------------------
// JavaClass.__call__, then _tarnwick_len from the Java array's length.
PyObject *ArrayClass_call(PyObject *cls, PyObject *args, PyObject *kwargs) {
    PyObject *made = JavaClass_Type.tp_call(cls, args, kwargs);
    if (!made) return nullptr;
    Py result = Py::steal(made);
    return TWK_GUARD("ArrayClass.__call__", static_cast<PyObject *>(nullptr), {
        ArrayAccess access(result.get());
        access.bind();
        Py length = Py::steal(PyLong_FromLong(access.env()->GetArrayLength(static_cast<::jarray>(access.array()))));
        Py dict = instance_dict(result.get());
        if (dict) {
            if (PyDict_SetItem(dict.get(), names.len, length.get()) < 0) throw_error();
        } else if (PyObject_SetAttr(result.get(), names.len, length.get()) < 0) {
            throw_error();
        }
        return result.release();
    });
}

// ---- jarray ----------------------------------------------------------------------------------
PyObject *jarray_function(PyObject *element_type) {
    return TWK_GUARD("jarray", static_cast<PyObject *>(nullptr), { return jarray(element_type).release(); });
}

const FunctionDef jarray_def{
    .name = "jarray",
    .qualname = "jarray",
    .doc = "Returns a Python class for a Java array type. The element type may be specified as any of:\n"
           "\n"
           "    * The primitive types :any:`jboolean`, :any:`jbyte`, etc.\n"
           "    * A Java class returned by :any:`jclass`, or by `jarray` itself.\n"
           "    * A `java.lang.Class` instance\n"
           "    * A JNI type signature\n"
           "    ",
    .onearg = jarray_function,
};

// ---- Type tables ------------------------------------------------------------------------------
PyMethodDef JavaArray_methods[] = {
    {"__bytes__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(JavaArray_bytes)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods JavaArray_as_mapping = {
    JavaArray_length,         // mp_length
    JavaArray_subscript,      // mp_subscript
    JavaArray_ass_subscript,  // mp_ass_subscript
};

PySequenceMethods JavaArray_as_sequence = {
    JavaArray_length,  // sq_length
    nullptr,           // sq_concat
    nullptr,           // sq_repeat
    JavaArray_item,    // sq_item
    nullptr,           // was_sq_slice
    nullptr,           // sq_ass_item
    nullptr,           // was_sq_ass_slice
    nullptr,           // sq_contains
    nullptr,           // sq_inplace_concat
    nullptr,           // sq_inplace_repeat
};

PyNumberMethods JavaArray_as_number = {
    JavaArray_add,  // nb_add: __add__ and __radd__
};

void fill_types() {
    PyTypeObject &a = ArrayClass_Type;
    a.tp_name = "java.tarnwick.ArrayClass";
    a.tp_base = &JavaClass_Type;  // basic and item size inherited: JavaClassObject
    a.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;  // GC support is inherited from type
    a.tp_call = ArrayClass_call;

    PyTypeObject &j = JavaArray_Type;
    j.tp_name = "java.tarnwick.JavaArray";
    j.tp_basicsize = sizeof(PyObject);  // no fields: a first base next to classes with a dict
    j.tp_itemsize = 0;
    j.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    j.tp_new = PyBaseObject_Type.tp_new;
    j.tp_init = JavaArray_init;
    j.tp_repr = JavaArray_repr;
    j.tp_str = JavaArray_str;
    j.tp_hash = PyObject_HashNotImplemented;  // __hash__ = None
    j.tp_richcompare = JavaArray_richcompare;
    j.tp_as_mapping = &JavaArray_as_mapping;
    j.tp_as_sequence = &JavaArray_as_sequence;
    j.tp_as_number = &JavaArray_as_number;
    j.tp_methods = JavaArray_methods;
}

// The slot behind iteration. A class that inherits JavaArray's __getitem__
// gets the interpreter's generic sq_item, which looks __getitem__ up and
// calls it through its wrapper at every step; it is pointed at JavaArray's
// own instead. Assigning __getitem__ on the class later resets it.
void use_direct_item_slot(PyObject *cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    PyObject *mro = type->tp_mro;
    if (!PyType_Check(cls) || !mro || !type->tp_as_sequence) return;
    PyObject *ours = PyDict_GetItemWithError(JavaArray_Type.tp_dict, ident("__getitem__"));
    if (!ours) throw_error();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *d = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject *found = PyDict_GetItemWithError(d, ident("__getitem__"));
        if (found) {
            if (found == ours) type->tp_as_sequence->sq_item = JavaArray_item;
            return;
        }
        if (PyErr_Occurred()) throw_error();
    }
}

void make_names() {
    if (names.len) return;
    names.len = ident("_tarnwick_len");
    names.this_ = ident("_tarnwick_this");
    names.real_obj = ident("_tarnwick_real_obj");
    names.tarnwick_name = ident("_tarnwick_name");
    for (const char *k = "ZBCSIJFD"; *k; ++k) {
        const char letter[2] = {*k, '\0'};
        names.kind_sig[static_cast<int>(*k)] = ident(letter);
    }
}

}  // namespace

int init_array(PyObject *self, PyObject *args, PyObject *kwargs, bool fresh) {
    return array_init(self, args, kwargs, fresh);
}

Py jarray(PyObject *element_type) {
    TWK_ASSERT_GIL();
    Py sig = jni_sig(element_type);
    // A class that stands for no Java type (int, a plain Python class) gets
    // None; it is refused here rather than looked up as the class "[None".
    if (sig.get() == Py_None) {
        raisef(PyExc_TypeError, "%.200s does not specify a Java type",
               PyType_Check(element_type) ? reinterpret_cast<PyTypeObject *>(element_type)->tp_name
                                          : Py_TYPE(element_type)->tp_name);
    }
    if (!PyUnicode_Check(sig.get())) sig = Py::steal(PyObject_Str(sig.get()));
    Py name = Py::steal(PyUnicode_FromFormat("[%U", sig.get()));
    ClassLock lock;
    if (model.jclass_cache) {
        if (PyObject *cached = PyDict_GetItemWithError(model.jclass_cache, name.get())) {
            Py found = Py::borrow(cached);
            if (truth(found.get())) return found;
        } else if (PyErr_Occurred()) {
            throw_error();
        }
    }
    PyObject *cloneable = need(model.Cloneable, "Cloneable");
    PyObject *serializable = need(model.Serializable, "Serializable");
    PyObject *java_object = need(model.JavaObject, "JavaObject");
    Py bases = Py::steal(PyTuple_Pack(4, reinterpret_cast<PyObject *>(&JavaArray_Type), cloneable, serializable,
                                      java_object));
    Py dict = Py::steal(PyDict_New());
    if (PyDict_SetItem(dict.get(), names.tarnwick_name, name.get()) < 0) throw_error();
    Py cls = call(reinterpret_cast<PyObject *>(&ArrayClass_Type), Py_None, bases.get(), dict.get());
    use_direct_item_slot(cls.get());
    return cls;
}

void ready_array_types() {
    make_names();
    fill_types();
    ready_type(&ArrayClass_Type, nullptr, "ArrayClass");
    ready_type(&JavaArray_Type, nullptr, "JavaArray");
    // The slot for __setitem__ also made a __delitem__, which JavaArray does not have.
    if (PyDict_DelItemString(JavaArray_Type.tp_dict, "__delitem__") < 0) throw_error();
    PyType_Modified(&JavaArray_Type);
}

void init_array_unit() {
    make_names();
    Py itertools = Py::steal(PyImport_ImportModule("itertools"));
    set_global("itertools", itertools.get());
    bind_function(jarray_def);
}

}  // namespace twk
