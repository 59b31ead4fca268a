// capsule: the working volume behind a capsule header, as a firmware update
// would carry it.
#include "LittleEndian.h"
#include "tools/fwcfg/NamedFiles.h"
#include "tools/fwcfg/Status.h"
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

namespace {
// Framework EFI_CAPSULE_HEADER: 80 bytes; the driver fills in the image
// size (byte 24) and the offset of the body (byte 52).
constexpr uint32_t kCapsuleHeaderSize = 80;
constexpr uint32_t kMaxHeaderSize = 1u << 20;  // what --header takes
const char *const kFrameworkCapsuleGuid = "3B6686BD-0D76-4030-B70E-B5519E2FC5A0";
class CapsuleVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_option("-o,--output", Out_, "capsule file to write")->required()->check(NonEmptyName());
    Command.add_option("--header", HeaderFile_, "take the header from this file (at least 56 bytes) instead of the options below");
    Command.add_option("--guid", Guid_, "capsule GUID")->capture_default_str();
    Command.add_option("--flags", Flags_, "capsule flags")->capture_default_str();
    Command.add_option("--sequence", Sequence_, "sequence number")->capture_default_str();
    Command.add_option("--instance", Instance_, "instance GUID (default: zero)");
  }
  // The header is made (or read) before the board is loaded.
  void Check() override {
    if (!HeaderFile_.empty()) {
      Header_ = ReadNamedInput(HeaderFile_, "capsule header", InputKind::RegularFile, kMaxHeaderSize);
      if (Header_.size() < CAPSULE_MIN_HEADER_SIZE)
        Fail(kExitInput, "capsule header " + HeaderFile_ + " has " + std::to_string(Header_.size()) +
                             " bytes; it needs at least 56 (the size fields at bytes 24 and 52 lie in it)");
      return;
    }
    Header_.assign(kCapsuleHeaderSize, 0);
    EFI_GUID G{}, I{};
    if (!ParseGuidText(Guid_, &G)) Fail(kExitUsage, "--guid: not a GUID: \"" + Guid_ + "\"");
    if (!Instance_.empty() && !ParseGuidText(Instance_, &I)) Fail(kExitUsage, "--instance: not a GUID: \"" + Instance_ + "\"");
    WriteGuid(Header_.data(), &G);
    WriteLe32(Header_.data() + 16, kCapsuleHeaderSize);
    WriteLe32(Header_.data() + 20, Flags_);
    WriteLe32(Header_.data() + 28, Sequence_);
    WriteGuid(Header_.data() + 32, &I);
  }
  Outcome Run(const VerbInput &In) override {
    CheckOutputPath(In.Ctx.Board, Out_);
    BoardRun &Run = In.Board();
    FW_CONFIG_PROTOCOL *C = Run.Driver().Config();
    EFI_STATUS Status = C->SetCapsuleHeader(C, Header_.data(), (UINT32)Header_.size());
    if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "the driver refused the capsule header", Status);
    VOID *Capsule = nullptr;
    UINT32 Size = 0;
    Status = C->BuildCapsule(C, &Capsule, &Size);
    if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot build the capsule", Status);
    // Written straight from the driver's buffer, which goes back to the pool
    // on every path.
    struct Release {
      BoardRun &Run;
      VOID *Buffer;
      ~Release() { Run.Driver().FreePool(Buffer); }
    } Held{Run, Capsule};
    WriteNamedOutput(In.Ctx.Board, Out_, std::span<const uint8_t>(static_cast<const uint8_t *>(Capsule), Size));
    return Outcome::Shows(Json{{"output", Out_}, {"size", Size}, {"header_size", Header_.size()}}, [](const Json &J) {
      return "capsule: " + J["output"].get<std::string>() + " (" + std::to_string(J["size"].get<uint32_t>()) + " bytes, header " +
             std::to_string(J["header_size"].get<size_t>()) + ")\n";
    });
  }

 private:
  std::string Out_, HeaderFile_, Guid_ = kFrameworkCapsuleGuid, Instance_;
  uint32_t Flags_ = 0, Sequence_ = 0;
  Bytes Header_;
};

}  // namespace

std::unique_ptr<Verb> MakeCapsuleVerb() { return std::make_unique<CapsuleVerb>(); }

}  // namespace fwcfg
