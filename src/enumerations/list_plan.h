// The value list of one enumeration built by index: at start-up every field and bitfield member is
// resolved to a slot (or to "never present") and its kind decided once; each dispatch then reads the
// slots. The list, the errors and their texts are those of MakeEnumerationList with a lookup that gives
// the slot's value, or absent for a name without a value.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "enumerations/enumeration_files.h"
#include "enumerations/slots.h"

namespace qlv::enumerations {

class EnumerationPlan {
 public:
  // `resolve` gives the slot of a field or member name (kNeverPresent when no value can have that name).
  // The plan keeps `definition` alive.
  EnumerationPlan(std::shared_ptr<const EnumerationV1> definition,
                  const std::function<Slot(std::string_view)>& resolve);

  const EnumerationV1& definition() const noexcept { return *definition_; }

  // One element per top-level field, in order, read from `values`; a failing field is absent and its
  // error is joined into err in field order.
  EnumerationListResult Build(const SlotValues& values) const;

 private:
  enum class FieldKind : std::uint8_t { kPrimitive, kEnum, kBitfield, kUnsupported };
  struct Member {
    Slot slot;
    bool typeOk;  // the member's type fits its bitfield; otherwise validateSubfieldType gives the error
  };
  struct Compiled {
    const Field* field;
    FieldKind kind;
    std::int8_t nativeKind;  // primitive: the Kind that passes unchanged, -1 when VerifyType must decide
    bool valid;              // bitfield: Validate() succeeds
    Slot slot;               // primitive and enum
    std::uint32_t firstMember, memberCount;  // bitfield: range in members_
  };

  std::shared_ptr<const EnumerationV1> definition_;
  std::vector<Compiled> fields_;
  std::vector<Member> members_;
};

}  // namespace qlv::enumerations
