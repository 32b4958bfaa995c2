// tandril.util.meanround: federated averaging of the participants' parameters.
#include "util/rounds.hpp"

namespace {

// Params records are averaged under the parameter name params. avg_step calls avg_step_update
// positionally, batch_avg_step calls it by keyword, and avg_update_params annotates only clients.
constexpr tandril::rounds::RoundNames kNames{
    .record = "Params",
    .fetch = "get_params",
    .apply = "update_params",
    .field = "params",
    .summed = "get_summed_params",
    .distribute = "avg_update_params",
    .step_update = "avg_step_update",
    .step = "avg_step",
    .batch_step = "batch_avg_step",
    .averaged = "params",
    .annotate_averaged = false,
    .step_by_keyword = false,
    .batch_by_keyword = true,
};

void exec(tandril::py::ModuleBuilder& m) { tandril::rounds::define_module(m, kNames); }

}  // namespace

TANDRIL_MODULE(meanround, exec)
