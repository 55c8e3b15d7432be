// Python-level functions of the module: a function type that binds as a
// method when stored in a class, with the interpreter's argument-error texts.
#pragma once

#include "py.h"

namespace twk {

constexpr int kMaxParams = 8;

// Parsed arguments: borrowed values in parameter order (positional-or-keyword,
// then keyword-only), null where an optional one was not given.
struct Args {
    PyObject *v[kMaxParams] = {};
    Py varargs;  // extra positional arguments, when the function takes *args
    Py varkw;    // extra keyword arguments, when the function takes **kwargs
    PyObject *operator[](int i) const { return v[i]; }
};

struct Params {
    const char *names[kMaxParams] = {};
    int npositional = 0;  // positional-or-keyword parameters
    int nrequired = 0;    // of those, without a default
    int nkwonly = 0;      // keyword-only parameters, all required unless kwonly_optional
    bool kwonly_optional = true;
    bool varargs = false;
    bool varkw = false;
};

struct FunctionDef {
    const char *name;
    const char *qualname;
    const char *doc = nullptr;
    // Exactly one of these is set.
    PyObject *(*noargs)() = nullptr;             // no parameters
    PyObject *(*onearg)(PyObject *) = nullptr;   // one positional parameter
    PyObject *(*general)(Args &) = nullptr;      // parameters described by `params`
    Params params{};
};

// Parses args/kwargs for `params`, raising the interpreter's TypeError texts.
void parse_args(const char *func_name, const Params &params, PyObject *args, PyObject *kwargs, Args &out);

// Readies the function type (once).
void ready_function_type();

// A new function object for a definition that lives as long as the process.
Py make_function(const FunctionDef &def);

// Makes the function and binds it as a module attribute.
Py bind_function(const FunctionDef &def);

}  // namespace twk
