// The round logic shared by tandril.util.meanround (parameters) and
// tandril.util.gradround (gradients). The two modules differ only in the names in
// `RoundNames`; each module hands its table to the bodies through the functions'
// closure, so a fix here lands in both.
#pragma once

#include "core/module.hpp"

namespace tandril::rounds {

struct RoundNames {
    const char* record;       // record class bound from tandril.util.artifacts
    const char* fetch;        // remote name that yields a participant's records
    const char* apply;        // remote name that takes the averaged set
    const char* field;        // record attribute holding one list
    const char* summed;       // module function that collects and sums
    const char* distribute;   // module function that sends the mean to everyone
    const char* step_update;  // module function that collects, averages, distributes
    const char* step;         // module function for one whole round
    const char* batch_step;   // module function for one batched epoch
    const char* averaged;     // name of the distribute function's first parameter
    // Whether that parameter is annotated `List[list]`; the two modules differ here.
    bool annotate_averaged;
    // Whether the whole round and the batched epoch pass `clients` to `step_update`
    // by keyword; the two modules differ here and callers may rely on it.
    bool step_by_keyword;
    bool batch_by_keyword;
};

// Binds, in order, `List`, `ConnClient`, the record class and `ZellError`, the three
// list functions, `get_eval` and `pprint`, then defines the module's five functions.
// `names` must outlive the module.
void define_module(py::ModuleBuilder& m, const RoundNames& names);

}  // namespace tandril::rounds
