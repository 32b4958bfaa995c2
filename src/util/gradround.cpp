// tandril.util.gradround: federated averaging of the participants' gradients, which
// every participant's optimiser then steps with.
#include "util/rounds.hpp"

namespace {

constexpr tandril::rounds::RoundNames kNames{
    .record = "Gradients",
    .fetch = "get_gradients",
    .apply = "optimize",
    .field = "gradients",
    .summed = "get_summed_gradients",
    .distribute = "sgd_optimize",
    .step_update = "sgd_step_update",
    .step = "sgd_step",
    .batch_step = "batch_sgd_step",
    .averaged = "grads",
    .annotate_averaged = true,
    .step_by_keyword = true,
    .batch_by_keyword = false,
};

void exec(tandril::py::ModuleBuilder& m) { tandril::rounds::define_module(m, kNames); }

}  // namespace

TANDRIL_MODULE(gradround, exec)
