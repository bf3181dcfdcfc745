#include "dispatcher/plan.hpp"

namespace tamsor::dispatcher::plan {

namespace {

// What a mapped person's slot needs when the shared store holds a usable template for them.
Action refresh(const PersonFacts& facts) {
    const auto& shared = facts.shared.shared;
    // A copy is what was uploaded: the bytes tell.
    if (facts.mapping->template_)
        return *facts.mapping->template_ == shared.bytes ? Action::Keep : Action::Replace;
    // Enrolled here: the revision saved then, or written since, tells.
    if (!facts.held_revision) return Action::Adopt;
    if (shared.rev.empty()) return Action::Keep;  // a store that cannot say
    return *facts.held_revision == shared.rev ? Action::Keep : Action::Replace;
}

}  // namespace

Action decide(const PersonFacts& facts, bool load_unmapped) {
    using Kind = SharedFact::Kind;
    if (facts.mapping) {
        // A store that cannot say keeps the person: never a reason to lock someone out.
        if (facts.admission == Admission::Disabled) return Action::RemoveDisabled;
        if (facts.shared.kind == Kind::Absent) return Action::RemoveWithdrawn;
        if (facts.shared.kind == Kind::Unknown || facts.shared.kind == Kind::InStep) return Action::Keep;
        return refresh(facts);
    }
    if (facts.shared.kind != Kind::Usable) return Action::Keep;
    if (!load_unmapped) return Action::SkipUnmapped;
    if (facts.admission == Admission::Disabled) return Action::SkipDisabled;
    if (facts.admission == Admission::Unknown) return Action::SkipUnchecked;
    return Action::Load;
}

bool needs_shared(const PersonFacts& facts) {
    return !(facts.mapping && facts.admission == Admission::Disabled);
}

bool needs_admission(const PersonFacts& facts) {
    return facts.mapping || facts.shared.kind != SharedFact::Kind::Absent;
}

}  // namespace tamsor::dispatcher::plan
