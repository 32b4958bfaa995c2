// The bindings of tandril.fed's differential privacy, defined into the module by its exec.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/module.hpp"
#include "fed/privacy.hpp"

namespace tandril::fed {

// Binds CentralDP, FixedClip, AdaptiveClip, clip_update() and the accountant's names from
// tandril._accounting.
void define_privacy(py::ModuleBuilder& m);

// What the server's rounds need of a tandril.fed.CentralDP object (`dp`).
namespace central {

// Its mechanism; TypeError for an object that is no CentralDP.
std::shared_ptr<privacy::Mechanism> mechanism(PyObject* dp);

// clip_on='participant'.
bool participant_clips(PyObject* dp);

// Raises PrivacyBudgetExceeded when `rounds` more rounds would take epsilon past max_epsilon.
void check_budget(PyObject* dp, long long rounds);

// One private round, counted by the accountant once it succeeds (see Mechanism::release):
// the budget is checked first; the release runs without the GIL.
privacy::Release release(PyObject* dp, const RoundInput& in, double expected,
                         std::span<const std::uint8_t> reported_unclipped, std::span<const MutableArray> out);

}  // namespace central
}  // namespace tandril::fed
