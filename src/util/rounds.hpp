// The round logic shared by tandril.util.meanround (parameters) and
// tandril.util.gradround (gradients). The two modules differ only in the names in
// `RoundNames`; each module hands its table to the bodies through the functions'
// closure, so a fix here lands in both.
#pragma once

#include "core/module.hpp"

namespace tandril::rounds {

struct RoundNames {
    const char* fetch;        // remote name that yields a participant's records
    const char* apply;        // remote name that takes the averaged set
    const char* field;        // record attribute holding one list
    const char* summed;       // module function that collects and sums
    const char* distribute;   // module function that sends the mean to everyone
    const char* step_update;  // module function that collects, averages, distributes
    // Whether the whole round and the batched epoch pass `clients` to `step_update`
    // by keyword; the two modules differ here and callers may rely on it.
    bool step_by_keyword;
    bool batch_by_keyword;
};

// Binds, in order, `List`, `ConnClient`, the record class `record` and `ZellError`,
// the three list functions, `get_eval` and `pprint`.
void bind_imports(py::ModuleBuilder& m, const char* record);

// The closure object through which the bodies below find their module's names.
py::Ref names_closure(const RoundNames& names);

// (clients) -> (weights, sums)
py::Ref get_summed(py::Call& c);
// (averaged, clients) -> None
py::Ref distribute(py::Call& c);
// (clients) -> bool
py::Ref step_update(py::Call& c);
// (clients) -> None
py::Ref step(py::Call& c);
// (clients, epoch, epochs) -> None
py::Ref batch_step(py::Call& c);

}  // namespace tandril::rounds
