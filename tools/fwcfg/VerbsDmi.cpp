// DMI fields, the system UUID and free-form variable patches: dmi, dmi set,
// patch. Changes are recorded as variable patches in the configuration and
// applied to the board's variable store through the driver.
#include <cstring>

#include "DmiFields.h"
#include "Guids.h"
#include "UnlockSuffixes.h"
#include "host/HostVariables.h"
#include "tools/fwcfg/Status.h"
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

namespace {

constexpr size_t kDmiDataSize = DMI_DATA_SIZE;

// The DMI fields by the keywords of dmidecode -s (include/DmiFields.h).
using DmiKey = DMI_FIELD;

const DmiKey &FindKey(const std::string &Keyword) {
  for (const DmiKey &K : gDmiFields)
    if (Keyword == K.Keyword) return K;
  std::string Known;
  for (const DmiKey &K : gDmiFields) Known += std::string(Known.empty() ? "" : ", ") + K.Keyword;
  Fail(kExitUsage, "unknown DMI field \"" + Keyword + "\" (fields: " + Known + ")");
}

// The unlock codes of the three groups, as code units. Never printed.
constexpr char16_t kUnlockSuffix1[] = {FW_DMI_UNLOCK_SUFFIX_1_UNITS, 0};
constexpr char16_t kUnlockSuffix2[] = {FW_DMI_UNLOCK_SUFFIX_2_UNITS, 0};
constexpr char16_t kUnlockSuffix3[] = {FW_DMI_UNLOCK_SUFFIX_3_UNITS, 0};

std::u16string Suffix(int Group) { return Group == 1 ? kUnlockSuffix1 : Group == 2 ? kUnlockSuffix2 : kUnlockSuffix3; }

std::string FieldText(const uint8_t *P, size_t Size) {
  std::string S;
  for (size_t I = 0; I < Size && P[I] != 0 && P[I] != 0xFF; I++) {
    if (P[I] >= 0x20 && P[I] < 0x7F) {
      S.push_back((char)P[I]);
    } else {
      char Esc[8];
      std::snprintf(Esc, sizeof Esc, "\\x%02X", P[I]);
      S += Esc;
    }
  }
  return S;
}

bool Blank(const uint8_t *P, size_t Size) {
  for (size_t I = 0; I < Size; I++)
    if (P[I] != 0xFF) return false;
  return true;
}

// A variable name for display: a DMI field name with anything behind it
// (an unlock code) is shown as the field name and "(unlocked)".
std::string ShownName(const std::u16string &Name, const EFI_GUID &Guid) {
  for (const DmiKey &K : gDmiFields) {
    const std::u16string Field = K.Field;
    const EFI_GUID &FieldGuid = K.Uuid ? gUuidGuid : gDmiDataGuid;
    if (SameGuid(Guid, FieldGuid) && Name.size() > Field.size() && Name.compare(0, Field.size(), Field) == 0)
      return Narrow(Field) + " (unlocked)";
  }
  return Narrow(Name);
}

void RecordPatch(Session &S, const EFI_GUID &Guid, const std::u16string &Name, uint32_t MaxSize, const Bytes &Value,
                 const Bytes &Mask, const std::string &What) {
  EFI_GUID G = Guid;
  std::u16string N = Name;
  Bytes V = Value, M = Mask;
  const EFI_STATUS Status = S.Config()->AddVariablePatch(S.Config(), &G, (CHAR16 *)N.data(), MaxSize, (UINT32)V.size(),
                                                         V.data(), M.data());
  if (Status == EFI_INVALID_PARAMETER)
    DriverFailure(kExitRefused, "the driver refused the patch of " + What, Status, "the length exceeds the maximum size");
  if (Status == EFI_VOLUME_FULL || Status == EFI_OUT_OF_RESOURCES)
    DriverFailure(kExitNoFit, "the patch of " + What + " does not fit", Status);
  if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot record the patch of " + What, Status);
}

}  // namespace

Json DmiJson(Session &S) {
  Json J;
  const host::Variable *Dmi = S.Firmware().Variables().Find(u"DmiData", gDmiDataGuid);
  Bytes Data(kDmiDataSize, 0xFF);
  if (Dmi) std::memcpy(Data.data(), Dmi->Data.data(), std::min(Dmi->Data.size(), kDmiDataSize));
  const host::Variable *Uuid = S.Firmware().Variables().Find(u"UUID", gUuidGuid);
  for (const DmiKey &K : gDmiFields) {
    if (K.Uuid) {
      if (!Uuid || Uuid->Data.size() < 16 || Blank(Uuid->Data.data(), 16)) {
        J[K.Keyword] = nullptr;
      } else {
        EFI_GUID G;
        std::memcpy(&G, Uuid->Data.data(), 16);
        J[K.Keyword] = GuidText(G);
      }
    } else if (Blank(Data.data() + K.Offset, K.Length)) {
      J[K.Keyword] = nullptr;
    } else if (K.Byte) {
      J[K.Keyword] = Data[K.Offset];
    } else {
      J[K.Keyword] = FieldText(Data.data() + K.Offset, K.Length);
    }
  }
  return J;
}

std::string DmiText(const Json &Fields) {
  std::string Out;
  for (const auto &[Key, Value] : Fields.items())
    Out += "  " + Key + ": " + (Value.is_null() ? std::string("(blank)") : Value.is_string() ? Value.get<std::string>() : Value.dump()) + "\n";
  return Out;
}

Json PatchesJson(const Bytes &C) {
  Json List = Json::array();
  size_t At = 0;
  while (At + 6 <= C.size()) {
    const uint32_t Type = Le32(C.data() + At);
    const uint16_t Size = Le16(C.data() + At + 4);
    if (Size < 6 || At + Size > C.size()) break;
    if (Type == 2 && Size >= 30) {
      const uint8_t *R = C.data() + At;
      EFI_GUID Guid;
      std::memcpy(&Guid, R + 6, 16);
      std::u16string Name;
      size_t P = 22;
      while (P + 2 <= Size && Le16(R + P) != 0) {
        Name.push_back((char16_t)Le16(R + P));
        P += 2;
      }
      P += 2;
      if (P + 8 <= Size) {
        const uint32_t MaxSize = Le32(R + P), Length = Le32(R + P + 4);
        P += 8;
        if (P + 2ull * Length <= Size) {
          Json J;
          J["guid"] = GuidText(Guid);
          J["name"] = ShownName(Name, Guid);
          J["max_size"] = MaxSize;
          J["length"] = Length;
          J["mask"] = HexBytes(R + P, Length);
          J["value"] = HexBytes(R + P + Length, Length);
          List.push_back(J);
        }
      }
    }
    At += Size;
  }
  return List;
}

std::string PatchesText(const Json &Patches) {
  if (Patches.empty()) return "  (none)\n";
  std::string Out;
  for (const auto &P : Patches)
    Out += "  " + P["name"].get<std::string>() + " " + P["guid"].get<std::string>() + " length " +
           std::to_string(P["length"].get<uint32_t>()) + " max " + std::to_string(P["max_size"].get<uint32_t>()) +
           " value " + P["value"].get<std::string>() + " mask " + P["mask"].get<std::string>() + "\n";
  return Out;
}

namespace {

class DmiVerb : public Verb {
 public:
  Outcome Run(const VerbInput &In) override { return Outcome::Shows(DmiJson(In.Board().Driver()), DmiText); }
};

class DmiSetVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_option("field", Field_, "field keyword, e.g. system-serial-number, baseboard-product-name, system-uuid")->required();
    Command.add_option("value", Value_, "text (at most 32 characters), a number for chassis-type, a GUID for system-uuid")->required();
    Command.add_flag("--unlock", Unlock_, "rewrite a field that already holds a value, with the build's unlock code");
    Command.add_flag("--force", Force_, "set a write-once field to an empty value");
  }

  void Check() override {
    const DmiKey &K = FindKey(Field_);
    Key_ = &K;
    const std::string &Value = Value_;
    if (K.Uuid) {
      EFI_GUID G;
      if (!ParseGuidText(Value, &G)) Fail(kExitUsage, "system-uuid needs a GUID like 01234567-89AB-CDEF-0123-456789ABCDEF, got \"" + Value + "\"");
      Data_.assign((const uint8_t *)&G, (const uint8_t *)&G + 16);
    } else if (K.Byte) {
      char *End = nullptr;
      const unsigned long N = std::strtoul(Value.c_str(), &End, 0);
      if (Value.empty() || *End != 0 || Value[0] == '-')
        Fail(kExitUsage, std::string(K.Keyword) + " takes a number from 0 to 255 (an SMBIOS chassis type such as 3 for desktop), got \"" + Value + "\"");
      if (N > 255) Fail(kExitNoFit, std::string(K.Keyword) + " holds one byte (0 to 255), got " + Value);
      Data_.push_back((uint8_t)N);
    } else {
      if (Value.size() > K.Length - 1u)
        Fail(kExitNoFit, "the value has " + std::to_string(Value.size()) + " characters; " + K.Keyword + " holds at most " +
                             std::to_string(K.Length - 1) + " (with its terminating zero)");
      for (unsigned char C : Value)
        if (C < 0x20 || C >= 0x7F) Fail(kExitUsage, std::string(K.Keyword) + " takes printable ASCII text only");
      if (Value.empty() && !Unlock_) {
        // An empty value still uses up the write-once field.
        if (!Force_)
          Fail(kExitUsage, std::string(K.Keyword) + " is write-once: an empty value would use it up, and only --unlock could "
                                                   "change it afterwards; pass --force to set it empty all the same");
        Note(std::string("warning: ") + K.Keyword + " is write-once and is now set to an empty value; only --unlock can change it");
      }
      Data_.assign(Value.begin(), Value.end());
      Data_.push_back(0);
    }
  }

  Outcome Run(const VerbInput &In) override {
    const DmiKey &K = *Key_;
    std::u16string Name = K.Field;
    if (Unlock_) Name += Suffix(K.Group);
    RecordPatch(In.Board().Driver(), K.Uuid ? gUuidGuid : gDmiDataGuid, Name, (uint32_t)Data_.size(), Data_,
                Bytes(Data_.size(), 0xFF), K.Keyword);
    return Outcome::Says(std::string(K.Keyword) + " set");
  }

 private:
  std::string Field_, Value_;
  bool Unlock_ = false, Force_ = false;
  const DmiKey *Key_ = nullptr;  // Check() finds it
  Bytes Data_;
};

class PatchVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_option("name", Name_, "variable name")->required();
    Command.add_option("guid", GuidText_, "vendor GUID")->required();
    Command.add_option("value", ValueText_, "bytes in hex, e.g. 01AB")->required();
    Command.add_option("--mask", MaskText_, "mask bytes in hex, one per value byte (default: all FF)");
    Command.add_option("--max-size", MaxSize_, "size the variable is cut to when written back (default: the value's length)");
  }

  void Check() override {
    if (!ParseGuidText(GuidText_, &Guid_)) Fail(kExitUsage, "guid: not a GUID: \"" + GuidText_ + "\"");
    if (!ParseHexBytes(ValueText_, &Value_) || Value_.empty()) Fail(kExitUsage, "value: not hex bytes: \"" + ValueText_ + "\"");
    if (MaskText_.empty()) Mask_.assign(Value_.size(), 0xFF);
    else if (!ParseHexBytes(MaskText_, &Mask_) || Mask_.size() != Value_.size())
      Fail(kExitUsage, "--mask: needs " + std::to_string(Value_.size()) + " hex bytes, got \"" + MaskText_ + "\"");
    if (MaxSize_ == 0) MaxSize_ = (uint32_t)Value_.size();
    if (MaxSize_ < Value_.size())
      Fail(kExitNoFit, "--max-size " + std::to_string(MaxSize_) + " is smaller than the value (" + std::to_string(Value_.size()) + " bytes)");
    if (Name_.empty() || Name_.size() > 512) Fail(kExitUsage, "name: needs 1 to 512 characters");
    // A patch is one configuration record, at most 65535 bytes: its
    // header, the GUID, the name, the sizes, then the mask and the value.
    const size_t Record = 6 + 16 + 2 * (Name_.size() + 1) + 8 + 2 * Value_.size();
    if (Record > 0xFFFF)
      Fail(kExitNoFit, "the patch of " + std::to_string(Value_.size()) + " bytes does not fit one configuration record: with the name \"" +
                           Name_ + "\" it holds at most " + std::to_string((0xFFFF - (Record - 2 * Value_.size())) / 2) + " bytes");
  }

  Outcome Run(const VerbInput &In) override {
    RecordPatch(In.Board().Driver(), Guid_, Widen(Name_), MaxSize_, Value_, Mask_, "variable " + Name_);
    return Outcome::Says("variable " + Name_ + " patched");
  }

 private:
  std::string Name_, GuidText_, ValueText_, MaskText_;
  uint32_t MaxSize_ = 0;
  EFI_GUID Guid_{};
  Bytes Value_, Mask_;
};

}  // namespace

std::unique_ptr<Verb> MakeDmiVerb() { return std::make_unique<DmiVerb>(); }
std::unique_ptr<Verb> MakeDmiSetVerb() { return std::make_unique<DmiSetVerb>(); }
std::unique_ptr<Verb> MakePatchVerb() { return std::make_unique<PatchVerb>(); }

}  // namespace fwcfg
