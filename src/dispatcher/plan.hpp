// What the module must hold of one person, decided from what the stores say of them: their slot
// here, their template in the shared store, whether they are admitted. Pure: the store-driven
// passes and the change feeds gather the facts, this decides, and they apply the decision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "storage/enrollment_store.hpp"
#include "template_store/template_store.hpp"

namespace tamsor::dispatcher::plan {

enum class Admission : std::uint8_t { Enabled, Disabled, Unknown };

// The person's template in the shared store. `Absent` is said only when the store answered
// that there is none (deleted, withdrawn, unreadable); `Unknown` when it could not be asked.
// `InStep`: usable, and found while listing to be the very template the person's slot holds
// (its bytes are not kept).
struct SharedFact {
    enum class Kind : std::uint8_t { Usable, InStep, Absent, Unknown };
    Kind kind = Kind::Unknown;
    template_store::SharedTemplate shared{};  // Usable
};

struct PersonFacts {
    UserId user_id;
    std::optional<storage::Enrollment> mapping;  // this board's slot for them
    // For a mapping without a template copy: the shared revision its slot holds, if known.
    std::optional<std::string> held_revision;
    SharedFact shared;
    Admission admission = Admission::Unknown;
    std::string admission_error{};  // why the admission is unknown
};

enum class Action : std::uint8_t {
    Keep,           // the module holds what it must
    RemoveDisabled, // mapped, no longer admitted: slot and mapping go
    RemoveWithdrawn,// mapped, the template left the shared store: slot and mapping go
    Load,           // unmapped and admitted: a free slot, the upload and the mapping
    Replace,        // mapped, the slot holds another template: the shared one in the same slot
    Adopt,          // mapped without a copy, revision unknown: taken as what the slot holds
    SkipDisabled,   // unmapped and not admitted
    SkipUnchecked,  // unmapped, admission unknown: not loaded this time
    SkipUnmapped,   // unmapped, and this pass loads nobody new (the start-up policy)
};

// `load_unmapped`: whether people without a slot may be given one.
Action decide(const PersonFacts& facts, bool load_unmapped);

// Whether a change still needs the person's template, or their admission, read before deciding
// (people may be given a slot), given the one fact a change feed brought: a person disabled
// loses their slot whatever their template, and a withdrawn template gives no one a slot
// whoever they are. Reading only what matters spares the server a request.
bool needs_shared(const PersonFacts& facts);
bool needs_admission(const PersonFacts& facts);

}  // namespace tamsor::dispatcher::plan
