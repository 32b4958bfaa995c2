/*
 * Implements the callable type behind compiled functions. make_function fills a FunctionObject
 * with a native body, interned parameter names and a `__dict__` of metadata. Every call enters
 * through function_vectorcall, where run_body binds positional and keyword arguments into one slot
 * per named parameter and hands them to the body as a Call. Defaults, keyword defaults and
 * annotations are read back from `__dict__` on each call or signature request, so reassigning them
 * from Python takes effect at once. The error helpers rebuild the interpreter's TypeError texts,
 * and the GC slots visit and drop the references each instance owns.
 */
#include "core/function.hpp"

#include <structmember.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace tandril::py {
namespace {

// Instance layout. The interpreter finds `vectorcall`, `dict` and `weakrefs` through the offsets
// published in function_members, so those entries must follow any change here.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* globals;
    PyObject* builtins;
    PyObject* closure;
    PyObject* param_names;  // tuple: positional-or-keyword, keyword-only, *args, **kwargs names
    Py_ssize_t positional;
    Py_ssize_t keyword_only;
    bool has_varargs;
    bool has_varkw;
    // A plain function pointer, not a Python object, so neither traverse nor clear touches it.
    Impl impl;
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// The interpreter names a function by its qualified name in argument errors since 3.10.
PyObject* display_name(FunctionObject* f) {
#if PY_VERSION_HEX >= 0x030A0000
    const char* key = "__qualname__";
#else
    const char* key = "__name__";
#endif
    // Borrowed. It is None when there is no dict or the key was removed, and %S then prints
    // "None".
    PyObject* name = f->dict ? PyDict_GetItemString(f->dict, key) : nullptr;
    return name ? name : Py_None;
}

// `kind`: "positional" or "keyword-only".
void missing_arguments(FunctionObject* f, const std::vector<PyObject*>& names, const char* kind) {
    // Joins the quoted names as the interpreter does: one name gives 'a', two give 'a' and 'b',
    // and three give 'a', 'b', and 'c'.
    Ref list = Ref::steal(PyUnicode_FromString(""));
    size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        const char* sep = "";
        if (i > 0) sep = (n == 2) ? " and " : (i + 1 == n ? ", and " : ", ");
        list = Ref::steal(PyUnicode_FromFormat("%U%s'%U'", list.get(), sep, names[i]));
    }
    raise(PyExc_TypeError, "%S() missing %zd required %s argument%s: %U",
          display_name(f), static_cast<Py_ssize_t>(n), kind, n == 1 ? "" : "s", list.get());
}

// Example: three positional parameters with one default and five arguments given produce "f()
// takes from 2 to 3 positional arguments but 5 were given". With defaults the count is a range and
// is always plural.
void too_many_positional(FunctionObject* f, Py_ssize_t given, Py_ssize_t defcount) {
    Py_ssize_t argcount = f->positional;
    Ref sig = Ref::steal(defcount
        ? PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount)
        : PyUnicode_FromFormat("%zd", argcount));
    bool plural = defcount ? true : argcount != 1;
    raise(PyExc_TypeError, "%S() takes %U positional argument%s but %zd %s given",
          display_name(f), sig.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

#if PY_VERSION_HEX >= 0x030D0000
// Since 3.13 the interpreter suggests the closest parameter name for an unexpected keyword;
// this reproduces its edit distance (case changes cost 1, other edits 2) and its limits.
constexpr Py_ssize_t kMoveCost = 2;
constexpr Py_ssize_t kCaseCost = 1;
constexpr Py_ssize_t kMaxStringSize = 40;

// Weighted Levenshtein distance using a single rolling row. A common prefix and suffix are
// stripped first, so "colour" against "color" reduces to "u" against "" and returns 2 from the
// empty-side shortcut. When either string is too long, or a whole row exceeds `max_cost`, it
// returns max_cost + 1 rather than the exact value.
Py_ssize_t edit_distance(std::string_view a, std::string_view b, Py_ssize_t max_cost) {
    while (!a.empty() && !b.empty() && a.front() == b.front()) {
        a.remove_prefix(1);
        b.remove_prefix(1);
    }
    while (!a.empty() && !b.empty() && a.back() == b.back()) {
        a.remove_suffix(1);
        b.remove_suffix(1);
    }
    if (a.empty() || b.empty()) return static_cast<Py_ssize_t>(a.size() + b.size()) * kMoveCost;
    if (static_cast<Py_ssize_t>(a.size()) > kMaxStringSize ||
        static_cast<Py_ssize_t>(b.size()) > kMaxStringSize)
        return max_cost + 1;
    // The shorter string becomes `a`, which keeps the row small. The length gap alone costs
    // kMoveCost per character, and that can rule the pair out before the loop.
    if (b.size() < a.size()) std::swap(a, b);
    if (static_cast<Py_ssize_t>(b.size() - a.size()) * kMoveCost > max_cost) return max_cost + 1;
    std::vector<Py_ssize_t> row(a.size());
    for (size_t i = 0; i < a.size(); ++i) row[i] = static_cast<Py_ssize_t>(i + 1) * kMoveCost;
    Py_ssize_t result = 0;
    for (size_t bi = 0; bi < b.size(); ++bi) {
        // `result` also serves as the cell to the left; at the start of a row it holds the cost of
        // deleting the first bi characters of b. Example: "N" against "n" gives substitute 0 +
        // kCaseCost = 1 against insert/delete 2, so the result is 1.
        Py_ssize_t distance = result = static_cast<Py_ssize_t>(bi) * kMoveCost;
        Py_ssize_t minimum = PY_SSIZE_T_MAX;
        for (size_t ai = 0; ai < a.size(); ++ai) {
            Py_ssize_t substitute = distance;
            if (a[ai] != b[bi])
                substitute += (Py_TOLOWER(a[ai]) == Py_TOLOWER(b[bi])) ? kCaseCost : kMoveCost;
            distance = row[ai];
            Py_ssize_t insert_delete = std::min(result, distance) + kMoveCost;
            result = std::min(insert_delete, substitute);
            row[ai] = result;
            minimum = std::min(minimum, result);
        }
        // Every cell of this row is over the limit, and later rows can only grow, so the search
        // stops early.
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

// Returns the borrowed name of the closest parameter, or NULL. Only positional-or-keyword and
// keyword-only names are candidates, and an identical name is skipped. Strings that fail UTF-8
// conversion are ignored and their error is cleared.
PyObject* closest_parameter(FunctionObject* f, PyObject* keyword) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (!text) {
        PyErr_Clear();
        return nullptr;
    }
    std::string_view name(text, static_cast<size_t>(size));
    PyObject* best = nullptr;
    Py_ssize_t best_distance = PY_SSIZE_T_MAX;
    for (Py_ssize_t i = 0; i < f->positional + f->keyword_only; ++i) {
        PyObject* item = PyTuple_GET_ITEM(f->param_names, i);
        Py_ssize_t item_size = 0;
        const char* item_text = PyUnicode_AsUTF8AndSize(item, &item_size);
        if (!item_text) {
            PyErr_Clear();
            continue;
        }
        std::string_view candidate(item_text, static_cast<size_t>(item_size));
        if (candidate == name) continue;
        // The limit is about a third of the combined length in move costs. The best_distance - 1
        // cap means a later name replaces the current best only when it is strictly closer.
        // Example: "colour" against "color" gives (6 + 5 + 3) * 2 / 6 = 4, and their distance of 2
        // passes.
        Py_ssize_t max_distance =
            std::min((size + item_size + 3) * kMoveCost / 6, best_distance - 1);
        Py_ssize_t distance = edit_distance(name, candidate, max_distance);
        if (distance > max_distance) continue;
        if (!best || distance < best_distance) {
            best = item;
            best_distance = distance;
        }
    }
    return best;
}
#endif

// From 3.13 the message with a suggestion is raised first when one exists. The plain message
// covers the case with no suggestion and older interpreters.
void unexpected_keyword(FunctionObject* f, PyObject* keyword) {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject* suggestion = closest_parameter(f, keyword))
        raise(PyExc_TypeError, "%S() got an unexpected keyword argument '%S'. Did you mean '%S'?",
              display_name(f), keyword, suggestion);
#endif
    raise(PyExc_TypeError, "%S() got an unexpected keyword argument '%S'", display_name(f),
          keyword);
}

// Returns null for a missing key or a non-tuple value, including the None that make_function
// stores when there are no defaults; callers treat null as zero defaults.
PyObject* current_defaults(FunctionObject* f) {
    PyObject* d = f->dict ? PyDict_GetItemString(f->dict, "__defaults__") : nullptr;
    return (d && PyTuple_Check(d)) ? d : nullptr;
}

PyObject* current_kwdefaults(FunctionObject* f) {
    PyObject* d = f->dict ? PyDict_GetItemString(f->dict, "__kwdefaults__") : nullptr;
    return (d && PyDict_Check(d)) ? d : nullptr;
}

// Binds one call in the interpreter's order: the surplus-positional check, then positionals, the
// *args tuple, keywords by name, and finally defaults for the gaps, raising the same TypeErrors.
// The result is the body's new reference.
Ref run_body(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t n = f->positional;
    Py_ssize_t named = n + f->keyword_only;  // every slot that a keyword may fill
    // Up to eight named slots live on the stack. The zero filling lets a null slot mean "unbound",
    // which both the duplicate check and the default pass rely on.
    PyObject* small[8] = {};
    std::vector<PyObject*> large;
    PyObject** bound = small;
    if (named > 8) {
        large.assign(static_cast<size_t>(named), nullptr);
        bound = large.data();
    }
    // Borrowed from like the defaults below, for the same reason.
    Ref kwdefs = Ref::borrow(current_kwdefaults(f));
    // The body may run code that replaces `__defaults__`; the defaults bound below are
    // borrowed from this tuple, so it must outlive the call.
    Ref defs = Ref::borrow(current_defaults(f));
    Py_ssize_t defcount = defs ? PyTuple_GET_SIZE(defs.get()) : 0;
    if (nargs > n && !f->has_varargs) too_many_positional(f, nargs, defcount);

    // Arguments beyond the positional parameters go into the *args tuple; without *args that case
    // has already raised above.
    Py_ssize_t taken = nargs < n ? nargs : n;
    for (Py_ssize_t i = 0; i < taken; ++i) bound[i] = args[i];
    Ref varargs;
    if (f->has_varargs)
        varargs = Ref::steal(PyTuple_New(nargs - taken));
    for (Py_ssize_t i = taken; i < nargs; ++i)
        PyTuple_SET_ITEM(varargs.get(), i - taken, Py_NewRef(args[i]));
    Ref varkw;
    if (f->has_varkw) varkw = new_dict();

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Under vectorcall, keyword values follow the positional ones in `args`, in kwnames order.
        PyObject* value = args[nargs + k];
        Py_ssize_t slot = -1;
        // Identity is tried first because make_function interns the parameter names. The equality
        // pass then catches other equal strings and propagates a failing comparison.
        for (Py_ssize_t i = 0; i < named && slot < 0; ++i)
            if (PyTuple_GET_ITEM(f->param_names, i) == key) slot = i;
        for (Py_ssize_t i = 0; i < named && slot < 0; ++i) {
            int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->param_names, i), key, Py_EQ);
            if (eq < 0) throw Error();
            if (eq) slot = i;
        }
        if (slot >= 0) {
            // A slot already filled, by position or by an earlier keyword, means the argument was
            // given twice.
            if (bound[slot])
                raise(PyExc_TypeError, "%S() got multiple values for argument '%S'",
                      display_name(f), key);
            bound[slot] = value;
        } else if (varkw) {
            set_item(varkw.get(), key, value);
        } else {
            unexpected_keyword(f, key);
        }
    }

    std::vector<PyObject*> missing;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (bound[i]) continue;
        // Defaults belong to the last parameters. Example: with n = 3 and defcount = 2, i = 0
        // gives d = -1 (required), while i = 1 and i = 2 take defaults 0 and 1.
        Py_ssize_t d = i - (n - defcount);
        if (d >= 0)
            bound[i] = PyTuple_GET_ITEM(defs.get(), d);
        else
            missing.push_back(PyTuple_GET_ITEM(f->param_names, i));
    }
    if (!missing.empty()) missing_arguments(f, missing, "positional");
    // `missing` is empty here, because a non-empty list has already raised above. Only
    // keyword-only names gather from this point, reported in their own TypeError.
    for (Py_ssize_t i = n; i < named; ++i) {
        if (bound[i]) continue;
        PyObject* name = PyTuple_GET_ITEM(f->param_names, i);
        // GetItemWithError tells an absent key apart from a failed lookup.
        PyObject* d = kwdefs ? PyDict_GetItemWithError(kwdefs.get(), name) : nullptr;
        if (!d && PyErr_Occurred()) throw Error();
        if (d)
            bound[i] = d;
        else
            missing.push_back(name);
    }
    if (!missing.empty()) missing_arguments(f, missing, "keyword-only");

    // `bound`, `varargs` and `varkw` live in this frame, so the body can read them only until it
    // returns.
    Call call{reinterpret_cast<PyObject*>(f), bound, varargs.get(), varkw.get()};
    return f->impl(call);
}

// Any C++ failure becomes a set exception and a NULL return; release hands the new reference to
// the interpreter.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    return translate_errors(
        [&] { return run_body(as_function(self), args, nargsf, kwnames).release(); }, nullptr);
}

// Accessed on the class (no instance, or None) it returns itself; otherwise it returns a bound
// method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyObject* q = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;
    return PyUnicode_FromFormat("<function %S at %p>", q ? q : Py_None, self);
}

// Also visits the type, because instances of a heap type hold a reference to it.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->closure);
    Py_VISIT(f->param_names);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->param_names);
    return 0;
}

// The type is read before tp_free releases the memory and is dropped last, since the instance
// owned a reference to it. Untracking comes first so the collector never sees a half-cleared
// object.
void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// inspect.Signature built from the names, defaults and annotations as they are now.
PyObject* function_signature(PyObject* self, void*) {
    // Builds the parameters in the order inspect.Signature requires: positional-or-keyword, *args,
    // keyword-only, then **kwargs. Failures become a set exception and NULL.
    return translate_errors([&] {
        FunctionObject* f = as_function(self);
        Ref inspect = import("inspect");
        Ref parameter = getattr(inspect.get(), "Parameter");
        Ref empty = getattr(parameter.get(), "empty");
        PyObject* annots = f->dict ? PyDict_GetItemString(f->dict, "__annotations__") : nullptr;
        PyObject* defs = current_defaults(f);
        Py_ssize_t n = f->positional;
        Py_ssize_t defcount = defs ? PyTuple_GET_SIZE(defs) : 0;
        Ref params = new_list();
        auto add_param = [&](PyObject* name, const char* kind, PyObject* dflt) {
            PyObject* a = (annots && PyDict_Check(annots)) ? PyDict_GetItem(annots, name) : nullptr;
            Ref p = call(parameter.get(), {name, getattr(parameter.get(), kind).get()},
                         {{"default", dflt ? dflt : empty.get()},
                          {"annotation", a ? a : empty.get()}});
            append(params.get(), p.get());
        };
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_ssize_t d = i - (n - defcount);
            add_param(PyTuple_GET_ITEM(f->param_names, i), "POSITIONAL_OR_KEYWORD",
                      d >= 0 ? PyTuple_GET_ITEM(defs, d) : nullptr);
        }
        // param_names stores *args and **kwargs after the keyword-only names. Example: params (a,
        // b), kwonly (c), *args and **kw give the tuple (a, b, c, args, kw), so `next` starts at 3
        // for args and moves to 4 for kw.
        Py_ssize_t next = n + f->keyword_only;
        if (f->has_varargs)
            add_param(PyTuple_GET_ITEM(f->param_names, next++), "VAR_POSITIONAL", nullptr);
        PyObject* kwdefs = current_kwdefaults(f);
        for (Py_ssize_t i = n; i < n + f->keyword_only; ++i) {
            PyObject* name = PyTuple_GET_ITEM(f->param_names, i);
            add_param(name, "KEYWORD_ONLY", kwdefs ? PyDict_GetItem(kwdefs, name) : nullptr);
        }
        if (f->has_varkw)
            add_param(PyTuple_GET_ITEM(f->param_names, next), "VAR_KEYWORD", nullptr);
        PyObject* ret = nullptr;
        if (annots && PyDict_Check(annots)) ret = PyDict_GetItemString(annots, "return");
        return call(getattr(inspect.get(), "Signature").get(), {params.get()},
                    {{"return_annotation", ret ? ret : empty.get()}})
            .release();
    }, nullptr);
}

// PyType_FromModuleAndSpec reads these three offset members to set the type's dict, weakref and
// vectorcall offsets.
PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyVectorcall_Call sends calls that do not use vectorcall through the published vectorcall
// offset, so they also reach function_vectorcall.
PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "tandril.compiled_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

}  // namespace

PyObject* create_function_type(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &function_spec, nullptr);
    if (type) {
        // Only make_function creates these; an instance from object.__new__ would have no body.
        reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
    }
    return type;
}

Ref make_function(PyObject* function_type, PyObject* globals, const FunctionDef& def) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(function_type);
    Ref obj = Ref::steal(type->tp_alloc(type, 0));
    FunctionObject* f = as_function(obj.get());
    f->vectorcall = function_vectorcall;
    f->impl = def.impl;
    f->positional = static_cast<Py_ssize_t>(def.params.size());
    f->keyword_only = static_cast<Py_ssize_t>(def.kwonly.size());
    f->has_varargs = def.varargs != nullptr;
    f->has_varkw = def.varkw != nullptr;
    f->globals = Py_NewRef(globals);
    f->builtins = Py_NewRef(PyEval_GetBuiltins());
    f->closure = Py_NewRef(def.closure ? def.closure.get() : Py_None);

    // Each bool counts as 0 or 1, giving the length of the tuple laid out as params, kwonly,
    // *args, **kwargs.
    Py_ssize_t total = f->positional + f->keyword_only + f->has_varargs + f->has_varkw;
    Ref names = Ref::steal(PyTuple_New(total));
    Py_ssize_t i = 0;
    auto put = [&](const char* s) {
        PyObject* name = PyUnicode_InternFromString(s);
        if (!name) throw Error();
        PyTuple_SET_ITEM(names.get(), i++, name);
    };
    for (const char* p : def.params) put(p);
    for (const char* p : def.kwonly) put(p);
    if (def.varargs) put(def.varargs);
    if (def.varkw) put(def.varkw);
    f->param_names = names.release();

    Ref dict = new_dict();
    PyObject* module_name = PyDict_GetItemString(globals, "__name__");
    set_item(dict.get(), str("__name__").get(), str(def.name).get());
    set_item(dict.get(), str("__qualname__").get(),
             str(def.qualname ? def.qualname : def.name).get());
    set_item(dict.get(), str("__module__").get(), module_name ? module_name : Py_None);
    set_item(dict.get(), str("__doc__").get(), def.doc ? str(def.doc).get() : Py_None);
    set_item(dict.get(), str("__annotations__").get(),
             def.annotations ? def.annotations.get() : new_dict().get());
    // Absent defaults are stored as None, which current_defaults and current_kwdefaults read as no
    // defaults.
    set_item(dict.get(), str("__defaults__").get(), def.defaults ? def.defaults.get() : Py_None);
    set_item(dict.get(), str("__kwdefaults__").get(), def.kwdefaults ? def.kwdefaults.get() : Py_None);
    f->dict = dict.release();
    return obj;
}

// Looks first in the module globals, then in the builtins captured when the function was made. If
// neither has the name, it raises NameError with the interpreter's text.
Ref Call::global(const char* name) const {
    FunctionObject* f = as_function(function);
    PyObject* value = PyDict_GetItemString(f->globals, name);
    if (!value && PyDict_Check(f->builtins)) value = PyDict_GetItemString(f->builtins, name);
    if (!value) raise(PyExc_NameError, "name '%s' is not defined", name);
    return Ref::borrow(value);
}

PyObject* Call::closure() const { return as_function(function)->closure; }

// The new function shares the running function's type and globals, so it belongs to the same
// module.
Ref Call::make_function(const FunctionDef& def) const {
    return py::make_function(reinterpret_cast<PyObject*>(Py_TYPE(function)),
                             as_function(function)->globals, def);
}

Ref annotations(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    Ref d = new_dict();
    for (const auto& [name, value] : items) set_item(d.get(), str(name).get(), value);
    return d;
}

Ref defaults(std::initializer_list<PyObject*> values) { return new_tuple(values); }

Ref keyword_defaults(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    return annotations(items);
}

}  // namespace tandril::py
