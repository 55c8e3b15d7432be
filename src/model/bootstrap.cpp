// The bootstrap classes, made with fixed bases and fixed members because
// reflection needs them, and the binding of the registered global classes.
#include "model/model.h"
#include "support/errors.h"
#include "support/module_state.h"

namespace twk {

namespace {

// Builds the first reflection classes by hand, then resolves the registered global classes.
// setup_bootstrap_classes starts with the object class, makes each further class from bases that
// already exist, binds most of them both as a global and as a slot of model, and gives some of
// them method members from name and descriptor pairs. load_global_classes runs last, so its
// lookups start with all those slots filled. Failures leave as C++ exceptions, and the Py holders
// release what they own on the way out.
struct BootstrapMember {
    const char *name;
    const char *definition;
    bool is_static;
};

// Turns one table row into a method object for cls and stores it under its name. cls must be a
// type object, since the type's own setter is called on it.
void bootstrap_method(PyObject *cls, const BootstrapMember &m) {
    Py name = Py::steal(PyUnicode_InternFromString(m.name));
    Py definition = Py::steal(PyUnicode_FromString(m.definition));
    Py method = new_method(cls, name.get(), definition.get(), m.is_static);
    // Calling the setter of the base metaclass directly passes by any tp_setattro that the
    // metaclass of cls defines. A negative result means a Python error is set, which throw_error
    // carries on as a C++ exception.
    if (PyType_Type.tp_setattro(cls, name.get(), method.get()) < 0) throw_error();
}

Py make(const char *java_name, std::initializer_list<PyObject *> bases) {
    Py tuple = Py::steal(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, so each base gets one of its own here and the
    // caller keeps the one it had.
    for (PyObject *b : bases) PyTuple_SET_ITEM(tuple.get(), i++, Py::borrow(b).release());
    Py name = Py::steal(PyUnicode_FromString(java_name));
    return new_class(name.get(), tuple.get());
}

// Leaves two holders of the class: the global and a reference of its own in the model slot. The
// old slot value is overwritten without a release, so the slot has to be empty, as it is during
// one-time setup.
void bind(const char *global, PyObject **slot, const Py &cls) {
    set_global(global, cls.get());
    *slot = Py::borrow(cls.get()).release();
}

void with_members(PyObject *cls, std::initializer_list<BootstrapMember> members) {
    for (const BootstrapMember &m : members) bootstrap_method(cls, m);
}

// The model's own reference for a registered global class, by simple name.
void note_global_class(PyObject *simple_name, PyObject *cls) {
    struct Slot {
        const char *name;
        PyObject **slot;
    };
    // The rows hold addresses of the slots, not their values, so that the assignment below writes
    // into model itself. A name without a row changes nothing.
    const Slot slots[] = {
        {"Throwable", &model.Throwable},
        {"NoClassDefFoundError", &model.NoClassDefFoundError},
        {"ClassNotFoundException", &model.ClassNotFoundException},
        {"InvocationTargetException", &model.InvocationTargetException},
        {"Proxy", &model.Proxy},
        {"StaticProxy", &model.StaticProxy},
    };
    for (const Slot &s : slots) {
        // The names in the table differ, so at most one row matches and the loop needs no break.
        if (PyUnicode_CompareWithASCIIString(simple_name, s.name) == 0) {
            // Takes over the previous reference, null the first time, and drops it at the end of
            // the block. By then the slot already holds the new class, so code run by that release
            // can't find a dying object there.
            Py old = Py::steal_nullable(*s.slot);
            *s.slot = Py::borrow(cls).release();
        }
    }
}

// Resolves each registry entry and publishes the class under its simple name. The registry maps a
// simple name to a tuple whose first two items are the arguments of lookup_class.
void load_global_classes() {
    PyObject *registry = global_classes();
    // PyMapping_Items gives a separate list, so a lookup that touches the registry doesn't disturb
    // the loop. The list also keeps the borrowed item, simple_name and entry pointers alive.
    Py items = Py::steal(PyMapping_Items(registry));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject *item = PyList_GET_ITEM(items.get(), i);
        PyObject *simple_name = PyTuple_GET_ITEM(item, 0);
        PyObject *entry = PyTuple_GET_ITEM(item, 1);
        Py cls = lookup_class(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1));
        set_global(simple_name, cls.get());
        note_global_class(simple_name, cls.get());
    }
    // Reached when every lookup has succeeded; an exception in the loop leaves the registry
    // entries in place.
    Py clear = attr(registry, "clear");
    call(clear.get());
}

}  // namespace

void setup_bootstrap_classes() {
    // The Class global, bound further down, serves as the mark that setup has already been done.
    if (has_global("Class")) raise(PyExc_Exception, "setup_bootstrap_classes called more than once");
    // Has to come first: it precedes the read of model.JavaObject, the direct or indirect base of
    // everything made below.
    setup_object_class();
    PyObject *object_class = model.JavaObject;

    Py reflector = make("com.veldra.python.Reflector", {object_class});
    bind("Reflector", &model.Reflector, reflector);
    // The static newInstance takes a Class and returns a Reflector; the other three are called on
    // such an instance.
    with_members(reflector.get(), {
                                      {"newInstance", "(Ljava/lang/Class;)Lcom/veldra/python/Reflector;", true},
                                      {"getMethods", "(Ljava/lang/String;)[Ljava/lang/reflect/Member;", false},
                                      {"getField", "(Ljava/lang/String;)Ljava/lang/reflect/Field;", false},
                                      {"getNestedClass", "(Ljava/lang/String;)Ljava/lang/Class;", false},
                                  });
    Py annotated = make("java.lang.reflect.AnnotatedElement", {object_class});
    // A base stands before its own base: annotated already derives from object_class, and the
    // reverse order would give Python no consistent method resolution order.
    Py accessible = make("java.lang.reflect.AccessibleObject", {annotated.get(), object_class});
    Py member = make("java.lang.reflect.Member", {object_class});
    Py generic = make("java.lang.reflect.GenericDeclaration", {object_class});

    Py klass = make("java.lang.Class", {annotated.get(), generic.get(), object_class});
    bind("Class", &model.Class, klass);
    with_members(klass.get(), {{"getModifiers", "()I", false}, {"getName", "()Ljava/lang/String;", false}});

    Py modifier = make("java.lang.reflect.Modifier", {object_class});
    bind("Modifier", &model.Modifier, modifier);
    // Static methods that take the modifier bits as an argument: "(I)Z" means one int in, a
    // boolean out.
    with_members(modifier.get(), {{"isAbstract", "(I)Z", true}, {"isFinal", "(I)Z", true}, {"isStatic", "(I)Z", true}});

    // object_class isn't listed here, because each of the three bases already brings it in.
    Py method = make("java.lang.reflect.Method", {accessible.get(), generic.get(), member.get()});
    bind("Method", &model.Method, method);
    with_members(method.get(), {
                                   {"getModifiers", "()I", false},
                                   {"getName", "()Ljava/lang/String;", false},
                                   {"getParameterTypes", "()[Ljava/lang/Class;", false},
                                   {"getReturnType", "()Ljava/lang/Class;", false},
                                   {"isVarArgs", "()Z", false},
                               });
    Py field = make("java.lang.reflect.Field", {accessible.get(), member.get()});
    bind("Field", &model.Field, field);
    with_members(field.get(), {
                                  {"getModifiers", "()I", false},
                                  {"getName", "()Ljava/lang/String;", false},
                                  {"getType", "()Ljava/lang/Class;", false},
                              });
    Py constructor = make("java.lang.reflect.Constructor", {accessible.get(), generic.get(), member.get()});
    bind("Constructor", &model.Constructor, constructor);
    with_members(constructor.get(), {
                                        {"getModifiers", "()I", false},
                                        {"getName", "()Ljava/lang/String;", false},
                                        {"getParameterTypes", "()[Ljava/lang/Class;", false},
                                        {"isVarArgs", "()Z", false},
                                    });
    Py cloneable = make("java.lang.Cloneable", {object_class});
    bind("Cloneable", &model.Cloneable, cloneable);
    Py serializable = make("java.io.Serializable", {object_class});
    bind("Serializable", &model.Serializable, serializable);

    // Comes after the bindings because looking up a class may need the reflection classes made
    // above.
    load_global_classes();
}

}  // namespace twk
