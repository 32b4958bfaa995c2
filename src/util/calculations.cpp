// tandril.util.calculations: entry-by-entry arithmetic on parameter lists.
//
// Entries may be anything with `+`, `*` and `/`: tensors, arrays, numbers, user types.
// Operands keep the order the interpreter would use, because that order decides whose
// arithmetic method runs first. Pairs of exact floats are computed here directly; the
// results are the same doubles the float type itself would produce.
#include "core/module.hpp"

namespace {

using namespace tandril::py;

bool both_floats(PyObject* left, PyObject* right) {
    return PyFloat_CheckExact(left) && PyFloat_CheckExact(right);
}

Ref float_of(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

Ref times(PyObject* entry, PyObject* factor) {
    if (both_floats(entry, factor))
        return float_of(PyFloat_AS_DOUBLE(entry) * PyFloat_AS_DOUBLE(factor));
    return multiply(entry, factor);
}

Ref plus(PyObject* left, PyObject* right) {
    if (both_floats(left, right))
        return float_of(PyFloat_AS_DOUBLE(left) + PyFloat_AS_DOUBLE(right));
    return add(left, right);
}

// A zero divisor goes to the float type, so that its own ZeroDivisionError is raised.
Ref over(PyObject* entry, PyObject* divider) {
    if (both_floats(entry, divider) && PyFloat_AS_DOUBLE(divider) != 0.0)
        return float_of(PyFloat_AS_DOUBLE(entry) / PyFloat_AS_DOUBLE(divider));
    return true_divide(entry, divider);
}

// Ends with the iterator's own error, if it raised one, instead of a silent end.
Ref next_or_null(PyObject* iterator) {
    Ref item = Ref::steal_or_null(PyIter_Next(iterator));
    if (!item && PyErr_Occurred()) throw Error();
    return item;
}

Ref add_gradient_weighted(Call& c) {
    Ref first = Ref::steal(PyObject_GetIter(c[0]));
    Ref second = Ref::steal(PyObject_GetIter(c[1]));
    PyObject* w2 = c[2];
    Ref out = new_list();
    while (true) {
        Ref a = next_or_null(first.get());
        if (!a) break;
        Ref b = next_or_null(second.get());
        if (!b) break;
        Ref product = times(b.get(), w2);
        Ref sum = plus(a.get(), product.get());
        append(out.get(), sum.get());
    }
    return out;
}

Ref divide_gradients(Call& c) {
    PyObject* divider = c[1];
    Ref out = new_list();
    for_each(c[0], [&](const Ref& entry) { append(out.get(), over(entry.get(), divider).get()); });
    return out;
}

Ref multiply_gradients(Call& c) {
    PyObject* factor = c[1];
    Ref out = new_list();
    for_each(c[0], [&](const Ref& entry) { append(out.get(), times(entry.get(), factor).get()); });
    return out;
}

void exec(ModuleBuilder& m) {
    m.def({.name = "add_gradient_weighted",
           .params = {"grad1", "grad2", "w2"},
           .impl = add_gradient_weighted});
    m.def({.name = "divide_gradients", .params = {"gradients", "divider"}, .impl = divide_gradients});
    m.def({.name = "multiply_gradients", .params = {"gradients", "factor"}, .impl = multiply_gradients});
}

}  // namespace

TANDRIL_MODULE(calculations, exec)
