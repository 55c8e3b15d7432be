// JavaMultipleMethod: the overloads of one name, resolved per call by the
// Python types of the arguments in up to three passes and cached per key.
#include "model/descriptors.h"
#include "support/types.h"
#include "support/errors.h"
#include "support/function.h"
#include "support/module_state.h"

#include <vector>

namespace twk {

// A call through the type probes eight cache lines held in the object, then a dict per member, and
// only then weighs the overloads against the arguments. A freshly resolved method goes into both
// caches, and call_bound runs the chosen one. Attribute access takes the same road: tp_descr_get
// wraps member and receiver in a bound object whose call forwards to call_multiple. Both caches
// depend on the list of methods, so multiple_setup replaces them together with it.
// ready_multiple_method_type must fill this zeroed type object before an instance is made.
PyTypeObject JavaMultipleMethod_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
TWKJavaMultipleMethod_vtable JavaMultipleMethod_vtable;

namespace {

PyTypeObject BoundMultiple_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Owns its three references. An absent receiver or type is stored as None, which call_multiple
// reads as a call through the class.
struct BoundMultipleObj {
    PyObject_HEAD
#if TWK_HAVE_VECTORCALL
    vectorcallfunc vectorcall;
#endif
    PyObject *member;
    PyObject *obj;
    PyObject *objtype;
};

JavaMultipleMethodObj *as_multiple(PyObject *o) { return reinterpret_cast<JavaMultipleMethodObj *>(o); }

// Borrowed. NoneType plays two parts: it is the receiver type in the cache key when there is no
// receiver, and a neutral argument type in better_overload_arg, where it is no subclass of int,
// float or str and so skips the rules for those.
PyObject *nonetype() { return reinterpret_cast<PyObject *>(Py_TYPE(Py_None)); }

bool sig_starts(PyObject *sig, Py_UCS4 c) { return PyUnicode_GET_LENGTH(sig) > 0 && PyUnicode_READ_CHAR(sig, 0) == c; }

// Strips the leading '[' of an array signature to get its element: "[I" gives "I" and "[[I" gives
// "[I". Callers must know that the signature is an array.
Py sig_tail(PyObject *sig) { return Py::steal(PyUnicode_Substring(sig, 1, PyUnicode_GET_LENGTH(sig))); }

bool in_table(PyObject *table, PyObject *key) {
    const int r = PyDict_Contains(table, key);
    if (r < 0) throw_error();
    return r != 0;
}

// Tests a fit by trying the conversion with p2j and dropping its result, so conversion code runs
// here for overloads that may not be chosen in the end.
bool is_applicable_arg(TWKEnvObject *env, PyObject *definition, PyObject *arg, bool autobox) {
    if (assignable_to_array(env, definition, arg)) return true;
    // A str of other than one character fits no char (the call would refuse it).
    if (PyUnicode_Check(arg) && PyUnicode_GetLength(arg) != 1 && PyUnicode_CompareWithASCIIString(definition, "C") == 0) {
        return false;
    }
    struct __pyx_opt_args_4java_8tarnwick_p2j opt = {1, autobox};
    PyObject *r = p2j(env->j_env, definition, arg, &opt);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    // A TypeError means "does not fit" and is cleared so the search can go on. Any other exception
    // is passed on and ends the whole resolution.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
    PyErr_Clear();
    return false;
}

// Matches the arguments against one parameter list. Without varargs the counts must be equal. With
// varargs, ("I", "[J") takes one argument or more: the first must fit "I" and each later one "J".
bool is_applicable(TWKEnvObject *env, PyObject *sigs, PyObject *const *args, Py_ssize_t nargs, bool autobox,
                   bool varargs) {
    const Py_ssize_t nsigs = PyTuple_GET_SIZE(sigs);
    if (nargs != nsigs) {
        // The last parameter may receive nothing, but the nsigs - 1 fixed ones before it must each
        // have an argument.
        if (!varargs || nargs < nsigs - 1) return false;
    }
    for (Py_ssize_t i = 0; i < nsigs; ++i) {
        PyObject *sig = PyTuple_GET_ITEM(sigs, i);
        // The last parameter takes the whole tail, each argument tested against the array's
        // element. If nargs is nsigs - 1 the inner loop does not run and the overload fits with an
        // empty tail.
        if (varargs && i == nsigs - 1) {
            Py element = sig_tail(sig);
            for (Py_ssize_t k = i; k < nargs; ++k) {
                if (!is_applicable_arg(env, element.get(), args[k], autobox)) return false;
            }
            return true;
        }
        if (!is_applicable_arg(env, sig, args[i], autobox)) return false;
    }
    return true;
}

// Whether the overload's ID was looked up as an instance method's.
bool is_instance_overload(PyObject *method) { return as_method(method)->lookup == Lookup::Instance; }

// The overloads as they are now, as a tuple that holds them: the
// conversions tried during a resolution run Python code, which may replace
// or empty the member's list.
Py overloads_of(PyObject *self) {
    PyObject *methods = as_multiple(self)->pub.methods;
    if (!methods || !PyList_Check(methods)) raise(PyExc_TypeError, "'NoneType' object is not iterable");
    Py overloads = Py::steal(PyList_AsTuple(methods));
    // Checked once here because the later steps cast with as_method and read args_sig without
    // testing again.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(overloads.get()); ++i) {
        PyObject *jm = PyTuple_GET_ITEM(overloads.get(), i);
        if (!PyObject_TypeCheck(jm, &JavaMethod_Type)) raise(PyExc_TypeError, "overload is not a JavaMethod");
        if (!is_initialised(as_method(jm))) raise_uninitialised(jm);
    }
    return overloads;
}

// Collects the overloads that fit in one pass, in the order of the tuple. The returned list holds
// its own references to them.
Py find_applicable(PyObject *self, PyObject *overloads, TWKEnvObject *env, PyObject *obj, PyObject *const *args,
                   Py_ssize_t nargs, bool autobox, bool varargs) {
    Py cls = Py::borrow(as_multiple(self)->pub.base.cls);
    Py result = Py::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(overloads); ++i) {
        PyObject *jm = PyTuple_GET_ITEM(overloads, i);
        PyObject *const *list = args;
        Py_ssize_t n = nargs;
        // With no receiver, an instance overload takes its receiver from the first argument. For
        // the call (s, 1) it is tested with (1) alone, provided s is an instance of the member's
        // class, while a static overload is tested with (s, 1).
        if ((!obj || obj == Py_None) && is_instance_overload(jm)) {
            if (nargs == 0 || !is_instance(args[0], cls.get())) continue;
            ++list;
            --n;
        }
        // The varargs pass leaves out overloads not declared so, since is_applicable would
        // otherwise treat their last parameter as an array to be unpacked.
        if (varargs && !as_method(jm)->pub.is_varargs) continue;
        Py sigs = Py::borrow(as_method(jm)->pub.args_sig);  // held: __init__ may replace it meanwhile
        if (is_applicable(env, sigs.get(), list, n, autobox, varargs)) {
            if (PyList_Append(result.get(), jm) < 0) throw_error();
        }
    }
    return result;
}

// Spells out a varargs parameter list for a given number of arguments: ("I", "[J") becomes ("I",
// "J", "J") for length 3 and ("I",) for length 1. The fixed part is kept whole even if length is
// smaller. The list must not be empty, as its last item is read.
Py extend_varargs(PyObject *sigs, Py_ssize_t length) {
    const Py_ssize_t n = PyTuple_GET_SIZE(sigs);
    Py head = Py::steal(PyTuple_GetSlice(sigs, 0, n - 1));
    const Py_ssize_t copies = length - (n - 1);
    if (copies <= 0) return head;
    Py element = sig_tail(PyTuple_GET_ITEM(sigs, n - 1));
    Py result = Py::steal(PyTuple_New(n - 1 + copies));
    // PyTuple_SET_ITEM steals a reference, so each item is given a new one first. The same holds
    // for the repeated element below.
    for (Py_ssize_t i = 0; i < n - 1; ++i) PyTuple_SET_ITEM(result.get(), i, Py::borrow(PyTuple_GET_ITEM(head.get(), i)).release());
    for (Py_ssize_t i = 0; i < copies; ++i) PyTuple_SET_ITEM(result.get(), n - 1 + i, Py::borrow(element.get()).release());
    return result;
}

// True if a value of class sig1 can be used where sig2 is expected, which makes sig1 the more
// specific: String to Object is true, Object to String is false. k1 and k2 keep the class
// references alive during the JNI call.
bool assignable(TWKEnvObject *env, PyObject *sig1, PyObject *sig2) {
    Py k1 = Py::steal(reinterpret_cast<PyObject *>(TWKEnv_FindClass(env, sig1)));
    Py k2 = Py::steal(reinterpret_cast<PyObject *>(TWKEnv_FindClass(env, sig2)));
    return env->j_env->IsAssignableFrom(static_cast<jclass>(ref_obj(k1.get())), static_cast<jclass>(ref_obj(k2.get())));
}

// Tells whether def1 is at least as good as def2 for an argument of Python type t. Equal
// signatures count as good, so the relation can hold in both directions. The order of the rules
// matters: those for int, float and str come before the general ones, and the first that returns
// decides.
bool better_overload_arg(TWKEnvObject *env, PyObject *def1, PyObject *def2, PyObject *t) {
    const int same = PyObject_RichCompareBool(def1, def2, Py_EQ);
    if (same < 0) throw_error();
    if (same) return true;
    auto *type = reinterpret_cast<PyTypeObject *>(t);
    const bool int_type = PyType_IsSubtype(type, &PyLong_Type);
    // The lower index wins here and in the float rule, whereas the NUMERIC_TYPES rule further down
    // prefers the higher one. Changing the order of one of these tables changes which overload is
    // picked. As bool is a subclass of int, it takes this branch too.
    if (int_type && in_table(model.INT_TYPES, def1) && in_table(model.INT_TYPES, def2)) {
        return dict_index(model.INT_TYPES, def1) <= dict_index(model.INT_TYPES, def2);
    }
    if (PyType_IsSubtype(type, &PyFloat_Type) && in_table(model.FLOAT_TYPES, def1) && in_table(model.FLOAT_TYPES, def2)) {
        return dict_index(model.FLOAT_TYPES, def1) <= dict_index(model.FLOAT_TYPES, def2);
    }
    // For a str, a parameter that can take a String beats char and Character. With def1
    // "Ljava/lang/Object;" and def2 "C", String is assignable to Object, so Object wins. If def1
    // cannot take a String, the general rules below still get their turn.
    if (PyType_IsSubtype(type, &PyUnicode_Type) &&
        (PyUnicode_CompareWithASCIIString(def2, "C") == 0 ||
         PyUnicode_CompareWithASCIIString(def2, "Ljava/lang/Character;") == 0) &&
        !in_table(model.PRIMITIVE_TYPES, def1)) {  // a primitive is never a String-compatible class
        if (assignable(env, TWK_ID("Ljava/lang/String;"), def1)) return true;
    }
    if (in_table(model.NUMERIC_TYPES, def1) && in_table(model.NUMERIC_TYPES, def2)) {
        return dict_index(model.NUMERIC_TYPES, def1) >= dict_index(model.NUMERIC_TYPES, def2);
    }
    if (sig_starts(def2, 'L')) {
        if (sig_starts(def1, 'L')) return assignable(env, def1, def2);
        // An array is better than a class only if that class is listed in ARRAY_CONVERSIONS.
        if (sig_starts(def1, '[')) {
            const int r = PySequence_Contains(model.ARRAY_CONVERSIONS, def2);
            if (r < 0) throw_error();
            return r != 0;
        }
        return false;
    }
    if (!sig_starts(def2, '[')) return false;
    Py element2 = sig_tail(def2);
    Py first = Py::steal(PyUnicode_Substring(element2.get(), 0, 1));
    // Identical arrays were settled by the equality test at the top, so an array of primitives in
    // def2 is beaten by nothing else: "[I" and "[J" are unordered in both directions.
    if (in_table(model.PRIMITIVE_TYPES, first.get())) return false;
    if (!sig_starts(def1, '[')) return false;
    Py element1 = sig_tail(def1);
    // Elements are compared by the same rules, one '[' at a time. NoneType is passed because the
    // argument's type says nothing about its elements, so the int, float and str preferences must
    // not apply.
    return better_overload_arg(env, element1.get(), element2.get(), nonetype());
}

// True if jm1 is at least as good as jm2 in every compared position. Two empty parameter lists
// therefore beat each other. resolve asks this in both directions for each pair.
bool better_overload(TWKEnvObject *env, PyObject *jm1, PyObject *jm2, PyObject *actual_types, bool varargs) {
    Py sigs1 = Py::borrow(as_method(jm1)->pub.args_sig);
    Py sigs2 = Py::borrow(as_method(jm2)->pub.args_sig);
    Py types = Py::borrow(actual_types);
    if (varargs) {
        // An empty varargs call is compared as if it had one argument of NoneType. For "[I"
        // against "[J" this puts "I" and "J" side by side; with no position to compare, both would
        // win and the call would be ambiguous.
        if (PyTuple_GET_SIZE(types.get()) == 0) types = Py::steal(PyTuple_Pack(1, nonetype()));
        sigs1 = extend_varargs(sigs1.get(), PyTuple_GET_SIZE(types.get()));
        sigs2 = extend_varargs(sigs2.get(), PyTuple_GET_SIZE(types.get()));
    }
    // Lists of different length are unordered. If a class-level call with two arguments fits both
    // a static overload of two parameters and an instance overload of one, neither beats the other
    // and resolve reports an ambiguity.
    if (PyTuple_GET_SIZE(sigs1.get()) != PyTuple_GET_SIZE(sigs2.get())) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(sigs1.get());
    if (PyTuple_GET_SIZE(types.get()) < n) n = PyTuple_GET_SIZE(types.get());
    bool all = true;
    for (Py_ssize_t i = 0; i < n; ++i) {  // every position is evaluated
        const bool better = better_overload_arg(env, PyTuple_GET_ITEM(sigs1.get(), i), PyTuple_GET_ITEM(sigs2.get(), i),
                                                PyTuple_GET_ITEM(types.get(), i));
        all = all && better;
    }
    return all;
}

// Builds the text of both resolution errors, in the form "name cannot be applied to (int, str):
// options are ...". msg must be a str because it is formatted with %U.
Py overload_err(PyObject *self, PyObject *msg, PyObject *const *args, Py_ssize_t nargs, PyObject *methods) {
    Py names = Py::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py n = attr(reinterpret_cast<PyObject *>(Py_TYPE(args[i])), "__name__");
        if (PyList_Append(names.get(), n.get()) < 0) throw_error();
    }
    Py overloads = Py::steal(PySequence_Tuple(methods));  // holds them while their texts are made
    Py declarations = Py::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(overloads.get()); ++i) {
        Py d = format_declaration(PyTuple_GET_ITEM(overloads.get(), i));
        if (PyList_Append(declarations.get(), d.get()) < 0) throw_error();
    }
    Py joined_names = Py::steal(PyUnicode_Join(TWK_ID(", "), names.get()));
    Py joined_decls = Py::steal(PyUnicode_Join(TWK_ID(", "), declarations.get()));
    Py name = member_fqn(self);
    return Py::steal(PyUnicode_FromFormat("%U %U (%U): options are %U", name.get(), msg, joined_names.get(),
                                          joined_decls.get()));
}

[[noreturn]] void raise_overload_err(PyObject *self, const char *msg, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *methods) {
    Py m = Py::steal(PyUnicode_FromString(msg));
    Py text = overload_err(self, m.get(), args, nargs, methods);
    PyErr_SetObject(PyExc_TypeError, text.get());
    throw_error();
}

// The fast path: it compares type pointers, with no hashing and no new objects. Identity is enough
// because each line owns its types, so their addresses cannot be reused while the line stands. The
// result is borrowed, and the caller must take a reference before other code can replace the line.
// A line covers up to six arguments; longer calls go to the dict.
PyObject *lookup_lines(JavaMultipleMethodObj *mm, PyObject *obj_type, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs > 6) return nullptr;
    for (const CacheLine &line : mm->lines) {
        if (!line.method || line.obj_type != obj_type || line.nargs != nargs) continue;
        bool match = true;
        for (Py_ssize_t i = 0; i < nargs && match; ++i) {
            match = line.types[i] == reinterpret_cast<PyObject *>(Py_TYPE(args[i]));
        }
        if (match) return line.method;
    }
    return nullptr;
}

// nargs bounds what is released. A line refilled with fewer arguments can keep stale pointers past
// its nargs, so entries beyond it must not be read or released.
void release_line(CacheLine &line) {
    Py_CLEAR(line.obj_type);
    for (int i = 0; i < line.nargs; ++i) Py_CLEAR(line.types[i]);
    Py_CLEAR(line.method);
    line.nargs = 0;
}

// `key` is the cache key (obj_type, argument types) the method was found for.
void fill_line(JavaMultipleMethodObj *mm, PyObject *key, PyObject *method) {
    PyObject *types = PyTuple_GET_ITEM(key, 1);
    const Py_ssize_t nargs = PyTuple_GET_SIZE(types);
    if (nargs > 6) return;
    CacheLine &line = mm->lines[mm->next_line];
    mm->next_line = (mm->next_line + 1) % 8;
    // The plain struct copy hands the old references over to `old`, which is why the fields below
    // are overwritten without being released first.
    CacheLine old = line;
    line.obj_type = Py::borrow(PyTuple_GET_ITEM(key, 0)).release();
    line.nargs = static_cast<int>(nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) line.types[i] = Py::borrow(PyTuple_GET_ITEM(types, i)).release();
    line.method = Py::borrow(method).release();
    release_line(old);  // after the line is whole again: releasing may run Python code
}

// Picks the one overload that no other candidate beats, or raises TypeError. The passes run
// without autoboxing, then with it, then with varargs as well, and a later pass runs only if the
// earlier ones found nothing. A varargs match thus never competes with an overload that fits
// directly.
Py resolve(PyObject *self, PyObject *obj, PyObject *const *args, Py_ssize_t nargs, PyObject *key) {
    Py env_holder = new_env();
    TWKEnvObject *env = as_env(env_holder);
    Py overloads = overloads_of(self);
    PyObject *o = overloads.get();
    bool varargs = false;
    Py candidates = find_applicable(self, o, env, obj, args, nargs, false, false);
    if (PyList_GET_SIZE(candidates.get()) == 0) {
        candidates = find_applicable(self, o, env, obj, args, nargs, true, false);
    }
    if (PyList_GET_SIZE(candidates.get()) == 0) {
        candidates = find_applicable(self, o, env, obj, args, nargs, true, true);
        varargs = true;
    }
    if (PyList_GET_SIZE(candidates.get()) == 0) raise_overload_err(self, "cannot be applied to", args, nargs, o);
    PyObject *all_types = PyTuple_GET_ITEM(key, 1);
    // The argument types without the first, which is the receiver when an instance overload is
    // called through the class. Slicing an empty tuple gives an empty one.
    Py rest_types = Py::steal(PyTuple_GetSlice(all_types, 1, PyTuple_GET_SIZE(all_types)));
    const Py_ssize_t nc = PyList_GET_SIZE(candidates.get());
    // Each ordered pair is compared. For a str argument with candidates taking String and Object,
    // String beats Object but not the reverse, so Object alone is marked and String survives. A
    // single candidate has no rival and wins at once.
    std::vector<bool> beaten(static_cast<size_t>(nc), false);
    for (Py_ssize_t a = 0; a < nc; ++a) {
        for (Py_ssize_t b = 0; b < nc; ++b) {
            if (a == b) continue;
            PyObject *jm2 = PyList_GET_ITEM(candidates.get(), a);
            PyObject *jm1 = PyList_GET_ITEM(candidates.get(), b);
            // Parameter lists do not include the receiver. Two instance overloads called through
            // the class must therefore be compared with the types after the first, or each
            // position would be off by one.
            const bool through_class = (!obj || obj == Py_None) && is_instance_overload(jm1) && is_instance_overload(jm2);
            if (better_overload(env, jm2, jm1, through_class ? rest_types.get() : all_types, varargs)) {
                beaten[static_cast<size_t>(b)] = true;
            }
        }
    }
    Py maximal = Py::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < nc; ++i) {
        if (!beaten[static_cast<size_t>(i)] && PyList_Append(maximal.get(), PyList_GET_ITEM(candidates.get(), i)) < 0) {
            throw_error();
        }
    }
    // Several survivors are unordered among themselves and are listed in the error. With no
    // survivor, the candidates beat one another, and the full candidate list is shown instead.
    if (PyList_GET_SIZE(maximal.get()) != 1) {
        PyObject *listed = PyList_GET_SIZE(maximal.get()) ? maximal.get() : candidates.get();
        raise_overload_err(self, "is ambiguous for arguments", args, nargs, listed);
    }
    return Py::borrow(PyList_GET_ITEM(maximal.get(), 0));
}

}  // namespace

// Shared by __call__ and the bound object. A failed resolution throws before either cache is
// written, so the same call is resolved anew next time. The result may be empty, which both
// callers test for.
Py call_multiple(PyObject *self, PyObject *obj, PyObject *objtype, PyObject *const *args, Py_ssize_t nargs) {
    auto *mm = as_multiple(self);
    PyObject *obj_type = obj && obj != Py_None ? reinterpret_cast<PyObject *>(Py_TYPE(obj)) : nonetype();
    PyObject *chosen = lookup_lines(mm, obj_type, args, nargs);
    Py keep;
    if (!chosen) {
        // Held: hashing the key and resolving run Python code, which may replace the cache.
        Py cache_holder = Py::borrow(mm->pub.overload_cache);
        PyObject *cache = cache_holder.get();
        if (!cache || !PyDict_Check(cache)) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
        Py types = Py::steal(PyTuple_New(nargs));
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            PyTuple_SET_ITEM(types.get(), i, Py::borrow(reinterpret_cast<PyObject *>(Py_TYPE(args[i]))).release());
        }
        // The receiver type is kept apart from the argument types, so a call through the class,
        // keyed by NoneType, cannot share an entry with a call on an instance.
        Py key = Py::steal(PyTuple_Pack(2, obj_type, types.get()));
        PyObject *found = PyDict_GetItemWithError(cache, key.get());
        if (!found && PyErr_Occurred()) throw_error();
        if (found) {
            keep = Py::borrow(found);
        } else {
            keep = resolve(self, obj, args, nargs, key.get());
            if (PyDict_SetItem(cache, key.get(), keep.get()) < 0) throw_error();
        }
        // The dict can come from unpickled state, where its values are not checked, so a value is
        // tested before it enters a line.
        if (PyObject_TypeCheck(keep.get(), &JavaMethod_Type)) fill_line(mm, key.get(), keep.get());
        chosen = keep.get();
    } else {
        // lookup_lines returned a borrowed reference, and the call can run code that refills or
        // clears the line, so the method is held until the call ends.
        keep = Py::borrow(chosen);
    }
    (void)objtype;
    return call_bound(chosen, obj, args, nargs);
}

PyObject *sole_overload_without_parameters(PyObject *member) noexcept {
    // A call without arguments fits only overloads without parameters on
    // the first pass of resolution (a varargs one has its array parameter).
    PyObject *methods = as_multiple(member)->pub.methods;
    if (!methods || !PyList_Check(methods)) return nullptr;
    PyObject *found = nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods); ++i) {
        PyObject *jm = PyList_GET_ITEM(methods, i);
        if (!PyObject_TypeCheck(jm, &JavaMethod_Type) || !is_initialised(as_method(jm))) return nullptr;
        PyObject *sigs = as_method(jm)->pub.args_sig;
        if (!PyTuple_Check(sigs) || PyTuple_GET_SIZE(sigs) != 0) continue;
        if (found) return nullptr;
        found = jm;
    }
    return found;
}

// Each line is emptied before its old references are released, because a release may run Python
// code that uses this member again and must find a consistent line.
void clear_overload_lines(PyObject *member) {
    auto *mm = as_multiple(member);
    for (CacheLine &line : mm->lines) {
        CacheLine old = line;
        line = CacheLine{};
        release_line(old);
    }
    mm->next_line = 0;
}

namespace {

// Until __init__ or unpickling fills it, the member has None for its list and dict. call_multiple
// and overloads_of test for this and raise TypeError.
PyObject *multiple_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *self = JavaMember_Type.tp_new(type, args, kwargs);
    if (!self) return nullptr;
    auto *mm = as_multiple(self);
    mm->pub.methods = Py::borrow(Py_None).release();
    mm->pub.overload_cache = Py::borrow(Py_None).release();
    clear_overload_lines(self);
#if TWK_HAVE_VECTORCALL
    mm->vectorcall = nullptr;
#endif
    return self;
}

void multiple_setup(PyObject *self, PyObject *cls, PyObject *name, PyObject *methods) {
    auto *mm = as_multiple(self);
    ++member_setups;
    set_member_names(self, cls, name);
    check_exact_type(methods, &PyList_Type);
    Py old_methods = Py::steal_nullable(mm->pub.methods);
    mm->pub.methods = Py::borrow(methods).release();
    Py old_cache = Py::steal_nullable(mm->pub.overload_cache);
    mm->pub.overload_cache = PyDict_New();
    if (!mm->pub.overload_cache) throw_error();
    clear_overload_lines(self);
}

int multiple_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return TWK_GUARD("JavaMultipleMethod.__init__", -1, {
        static const Params params = [] {
            Params p;
            p.names[0] = "cls";
            p.names[1] = "name";
            p.names[2] = "methods";
            p.npositional = 3;
            p.nrequired = 3;
            return p;
        }();
        Args a;
        parse_args("__init__", params, args, kwargs, a);
        multiple_setup(self, a[0], a[1], a[2]);
        return 0;
    });
}

PyObject *multiple_repr(PyObject *self) {
    // Held because formatting the list runs the repr of its items, which could replace the field
    // meanwhile.
    Py methods = Py::borrow(as_multiple(self)->pub.methods ? as_multiple(self)->pub.methods : Py_None);
    return PyUnicode_FromFormat("<JavaMultipleMethod %S>", methods.get());
}

// Common end of both calling conventions. Java calls take no keywords, so the first one found is
// named in the error.
PyObject *bound_multiple_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *first_kw) {
    return TWK_GUARD("JavaMultipleMethod.__get__.bound", static_cast<PyObject *>(nullptr), {
        if (first_kw) raisef(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "bound", first_kw);
        auto *b = reinterpret_cast<BoundMultipleObj *>(self);
        Py result = call_multiple(b->member, b->obj, b->objtype, args, nargs);
        if (!result) add_traceback("JavaMultipleMethod.__get__.bound", __FILE__, __LINE__);
        return result.release();
    });
}

#if !TWK_HAVE_VECTORCALL
PyObject *bound_multiple_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *first_kw = nullptr;
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        Py_ssize_t pos = 0;
        PyObject *value;
        PyDict_Next(kwargs, &pos, &first_kw, &value);
    }
    return bound_multiple_impl(self, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), first_kw);
}
#endif

#if TWK_HAVE_VECTORCALL
// PyVectorcall_NARGS removes the flag bit that a caller may set in nargsf; using nargsf as a count
// directly would be wrong.
PyObject *bound_multiple_vectorcall_impl(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const bool has_kw = kwnames && PyTuple_GET_SIZE(kwnames) > 0;
    return bound_multiple_impl(self, args, PyVectorcall_NARGS(nargsf), has_kw ? PyTuple_GET_ITEM(kwnames, 0) : nullptr);
}
#endif

// obj is null when the attribute is read from the class itself. The fields are set before
// PyObject_GC_Track, since PyObject_GC_New leaves them uninitialised and the collector may visit a
// tracked object at any time.
PyObject *multiple_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    auto *b = PyObject_GC_New(BoundMultipleObj, &BoundMultiple_Type);
    if (!b) return nullptr;
#if TWK_HAVE_VECTORCALL
    b->vectorcall = bound_multiple_vectorcall_impl;
#endif
    b->member = Py::borrow(self).release();
    b->obj = Py::borrow(obj ? obj : Py_None).release();
    b->objtype = Py::borrow(type ? type : Py_None).release();
    PyObject_GC_Track(b);
    return reinterpret_cast<PyObject *>(b);
}

void bound_multiple_dealloc(PyObject *self) {
    auto *b = reinterpret_cast<BoundMultipleObj *>(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(b->member);
    Py_CLEAR(b->obj);
    Py_CLEAR(b->objtype);
    PyObject_GC_Del(self);
}

int bound_multiple_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *b = reinterpret_cast<BoundMultipleObj *>(self);
    Py_VISIT(b->member);
    Py_VISIT(b->obj);
    Py_VISIT(b->objtype);
    return 0;
}

// Leaves member in place: call_multiple dereferences it at once, whereas it accepts a null obj and
// ignores objtype.
int bound_multiple_clear(PyObject *self) {
    auto *b = reinterpret_cast<BoundMultipleObj *>(self);
    Py_CLEAR(b->obj);
    Py_CLEAR(b->objtype);
    return 0;
}

// JavaMultipleMethod.__call__(obj, objtype, *args)
PyObject *multiple_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return TWK_GUARD("JavaMultipleMethod.__call__", static_cast<PyObject *>(nullptr), {
        static const Params params = [] {
            Params p;
            p.names[0] = "obj";
            p.names[1] = "objtype";
            p.npositional = 2;
            p.nrequired = 2;
            p.varargs = true;
            return p;
        }();
        Args a;
        parse_args("__call__", params, args, kwargs, a);
        PyObject *rest = a.varargs.get();
        Py result = call_multiple(self, a[0], a[1], &PyTuple_GET_ITEM(rest, 0), PyTuple_GET_SIZE(rest));
        if (!result) add_traceback("JavaMultipleMethod.__call__", __FILE__, __LINE__);
        return result.release();
    });
}

// Untracked first, so the collector cannot visit the object while its fields are being released.
// The cls and name fields of the base are released here too, as the base's dealloc is not called.
void multiple_dealloc(PyObject *self) {
    auto *mm = as_multiple(self);
    PyObject_GC_UnTrack(self);
    clear_overload_lines(self);
    Py_CLEAR(mm->pub.methods);
    Py_CLEAR(mm->pub.overload_cache);
    Py_CLEAR(mm->pub.base.cls);
    Py_CLEAR(mm->pub.base.name);
    Py_TYPE(self)->tp_free(self);
}

int multiple_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *mm = as_multiple(self);
    for (CacheLine &line : mm->lines) Py_VISIT(line.method);
    Py_VISIT(mm->pub.methods);
    Py_VISIT(mm->pub.overload_cache);
    return member_traverse(self, visit, arg);
}

// The fields go back to None rather than null, since state_of passes them to PyTuple_Pack, which
// needs real objects. The old values are released at return, when the member is already
// consistent.
int multiple_clear(PyObject *self) {
    auto *mm = as_multiple(self);
    clear_overload_lines(self);
    Py old_methods = Py::steal_nullable(mm->pub.methods), old_cache = Py::steal_nullable(mm->pub.overload_cache);
    mm->pub.methods = Py::borrow(Py_None).release();
    mm->pub.overload_cache = Py::borrow(Py_None).release();
    member_clear_fields(self);
    return 0;
}

// Vtable entry to the search. It accepts any iterable of arguments, takes a fresh snapshot of the
// overloads and gives the caller a new reference to the list.
PyObject *find_applicable_slot(TWKJavaMultipleMethodObject *self, TWKEnvObject *env, PyObject *obj, PyObject *args,
                               int autobox, int varargs) {
    return TWK_GUARD("JavaMultipleMethod.find_applicable", static_cast<PyObject *>(nullptr), {
        PyObject *member = reinterpret_cast<PyObject *>(self);
        Py tuple = Py::steal(PySequence_Tuple(args));
        Py overloads = overloads_of(member);
        return find_applicable(member, overloads.get(), env, obj, &PyTuple_GET_ITEM(tuple.get(), 0),
                               PyTuple_GET_SIZE(tuple.get()), autobox != 0, varargs != 0)
            .release();
    });
}

PyObject *overload_err_slot(TWKJavaMultipleMethodObject *self, PyObject *msg, PyObject *args, PyObject *methods) {
    return TWK_GUARD("JavaMultipleMethod.overload_err", static_cast<PyObject *>(nullptr), {
        check_arg_type(msg, &PyUnicode_Type, "msg", false);
        Py tuple = Py::steal(PySequence_Tuple(args));
        return overload_err(reinterpret_cast<PyObject *>(self), msg, &PyTuple_GET_ITEM(tuple.get(), 0),
                            PyTuple_GET_SIZE(tuple.get()), methods)
            .release();
    });
}

}  // namespace

// Creates a member from C++ with the same setup as __init__. mm owns the object meanwhile, so it
// is freed if the setup throws.
Py new_multiple_method(PyObject *cls, PyObject *name, PyObject *methods) {
    Py mm = Py::steal(multiple_new(&JavaMultipleMethod_Type, nullptr, nullptr));
    multiple_setup(mm.get(), cls, name, methods);
    return mm;
}

// Borrowed, and None before setup or after the collector has cleared the member.
PyObject *multiple_methods(PyObject *member) { return as_multiple(member)->pub.methods; }

void ready_multiple_method_type() {
    // Copies the base entries by value, so JavaMember_vtable must be filled before this runs.
    JavaMultipleMethod_vtable.base = JavaMember_vtable;
    JavaMultipleMethod_vtable.find_applicable = find_applicable_slot;
    JavaMultipleMethod_vtable.overload_err = overload_err_slot;
    PyTypeObject &t = JavaMultipleMethod_Type;
    init_member_type(t, "java.tarnwick.JavaMultipleMethod", sizeof(JavaMultipleMethodObj), &JavaMember_Type);
    t.tp_new = multiple_new;
    t.tp_init = multiple_init;
    t.tp_repr = multiple_repr;
    t.tp_call = multiple_call;
    t.tp_descr_get = multiple_descr_get;
    t.tp_dealloc = multiple_dealloc;
    t.tp_traverse = multiple_traverse;
    t.tp_clear = multiple_clear;
    ready_type(&JavaMultipleMethod_Type, &JavaMultipleMethod_vtable, "JavaMultipleMethod");

    // No tp_new is set, and a static type directly under object does not inherit one, so bound
    // objects come from multiple_descr_get alone. Its PyObject_GC_New is matched by
    // PyObject_GC_Del in the dealloc.
    PyTypeObject &b = BoundMultiple_Type;
    b.tp_name = "java.tarnwick.JavaMultipleMethod.bound";
    b.tp_basicsize = sizeof(BoundMultipleObj);
    b.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    b.tp_dealloc = bound_multiple_dealloc;
    b.tp_traverse = bound_multiple_traverse;
    b.tp_clear = bound_multiple_clear;
    set_call_slots(b, TWK_VECTORCALL_OFFSET(BoundMultipleObj), TWK_TUPLE_CALL(bound_multiple_call));
    if (PyType_Ready(&BoundMultiple_Type) < 0) throw_error();
}

}  // namespace twk
