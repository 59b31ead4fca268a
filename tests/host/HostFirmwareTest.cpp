// The host firmware environment is the model the driver is tested against;
// these tests pin down the UEFI semantics the driver relies on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "host/HostFirmware.h"
#include "host/HostHomeVolume.h"
#include "Guids.h"
#include "boardlib/FvBuilder.h"
#include "tests/support/FirmwareTest.h"

namespace {

using fwtest::FirmwareTest;

// Two unequal GUIDs are all these tests need. The interfaces installed under them are addresses of
// plain ints, compared as pointers and never called.
constexpr EFI_GUID kProtoA = {0xA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID kProtoB = {0xB, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

class HostModel : public FirmwareTest {};

TEST_F(HostModel, ProtocolInstallationFollowsUefiRules) {
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  int One = 1, Two = 2, Three = 3;
  EFI_HANDLE H1 = nullptr, H2 = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&H1, &kProtoA, EFI_NATIVE_INTERFACE, &One), EFI_SUCCESS);
  ASSERT_NE(H1, nullptr) << "a NULL handle variable asks for a new handle";
  // The refusal must also leave the first interface in place; the LocateProtocol check below still
  // finds One.
  EXPECT_EQ(Bs->InstallProtocolInterface(&H1, &kProtoA, EFI_NATIVE_INTERFACE, &Two), EFI_INVALID_PARAMETER)
      << "a GUID already on the handle is refused";
  ASSERT_EQ(Bs->InstallProtocolInterface(&H2, &kProtoA, EFI_NATIVE_INTERFACE, &Two), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallProtocolInterface(&H1, &kProtoB, EFI_NATIVE_INTERFACE, &Three), EFI_SUCCESS);

  VOID *Interface = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(H1, &kProtoB, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Three);
  // A handle that exists but lacks the protocol gives EFI_UNSUPPORTED. A search over all handles
  // that finds nothing gives EFI_NOT_FOUND, as the last two checks show.
  EXPECT_EQ(Bs->HandleProtocol(H2, &kProtoB, &Interface), EFI_UNSUPPORTED);
  ASSERT_EQ(Bs->LocateProtocol(&kProtoA, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &One) << "the first installed";

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &kProtoA, nullptr, &Count, &Handles), EFI_SUCCESS);
  // Asserted because two elements of the buffer are read next; the handles come in the order in
  // which they were created.
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Handles[0], H1);
  EXPECT_EQ(Handles[1], H2);
  EXPECT_TRUE(Fw.Pool().Owns(Handles)) << "the buffer is pool memory the caller frees";
  Bs->FreePool(Handles);
  // Changing Data1 alone is enough to make a GUID that nothing was installed under.
  EFI_GUID Absent = kProtoB;
  Absent.Data1 = 0xC;
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &Absent, nullptr, &Count, &Handles), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->LocateProtocol(&Absent, nullptr, &Interface), EFI_NOT_FOUND);
}

// The test and its callback share this record. RegisterProtocolNotify fills in Registration, and
// the callback uses it as its search key, so the record must live until the event is closed.
struct NotifyLog {
  int Calls = 0;
  VOID *Registration = nullptr;
  std::vector<VOID *> Seen;
};

VOID EFIAPI OnInstall(EFI_EVENT, VOID *Context) {
  auto *Log = static_cast<NotifyLog *>(Context);
  Log->Calls++;
  VOID *Interface = nullptr;
  // With a registration key, LocateProtocol hands out each new interface once and then fails,
  // which ends the loop. With a null key it would return the first installed interface on every
  // call and the loop would not end.
  while (host::HostFirmware::Current()->LocateProtocol(&kProtoA, Log->Registration, &Interface) == EFI_SUCCESS)
    Log->Seen.push_back(Interface);
}

TEST_F(HostModel, ProtocolNotifyRunsOnLaterInstallations) {
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  int Before = 0, After = 0;
  EFI_HANDLE H = nullptr;
  Bs->InstallProtocolInterface(&H, &kProtoA, EFI_NATIVE_INTERFACE, &Before);
  NotifyLog Log;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnInstall, &Log, &Event), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&kProtoA, Event, &Log.Registration), EFI_SUCCESS);
  EXPECT_EQ(Log.Calls, 0) << "registration does not signal for what is already there";
  // Cleared to ask for a second handle. The old one already carries this GUID, so installing on it
  // would be refused and no notification would run.
  H = nullptr;
  Bs->InstallProtocolInterface(&H, &kProtoA, EFI_NATIVE_INTERFACE, &After);
  EXPECT_EQ(Log.Calls, 1);
  // Only the later interface is seen; the one installed before the registration is not handed out.
  EXPECT_EQ(Log.Seen, std::vector<VOID *>{&After});
  Bs->CloseEvent(Event);
}

TEST_F(HostModel, InternalAllocationsOfBootServicesCanFail) {
  int X = 0;
  EFI_HANDLE H = nullptr;
  // Zero more allocations may succeed, so the first one made inside InstallProtocolInterface
  // fails. The handle variable must then stay null, with no half-made handle left behind.
  Fw.Pool().FailAfter(0);
  EXPECT_EQ(Fw.BootServices()->InstallProtocolInterface(&H, &kProtoA, EFI_NATIVE_INTERFACE, &X),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(H, nullptr);
  EXPECT_TRUE(Fw.Pool().FaultFired());
}

TEST_F(HostModel, PoolRefusesWhatFirmwareCouldNeverGrant) {
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  // The limit is lowered so that its edge can be tested with small blocks: 4096 fits and 4097 does
  // not. The old value is put back at the end.
  const size_t Old = Fw.Pool().SetLimit(4096);
  struct Case {
    UINTN Size;
    EFI_STATUS Status;
  } Cases[] = {
      {0, EFI_SUCCESS},
      {4096, EFI_SUCCESS},
      {4097, EFI_OUT_OF_RESOURCES},
      // Sizes that rounding up to 8 would wrap on either width.
      {(UINTN)0xFFFFFFF9u, EFI_OUT_OF_RESOURCES},
      {(UINTN)0xFFFFFFFFu, EFI_OUT_OF_RESOURCES},
      {~(UINTN)0, EFI_OUT_OF_RESOURCES},
      {~(UINTN)0 - 6, EFI_OUT_OF_RESOURCES},
  };
  // A size of zero is a success with a non-null pointer that must be freed like the others; a
  // refusal must leave the pointer null. The largest sizes guard the rounding: 0xFFFFFFF9 + 7
  // wraps to 0 in 32 bits, and ~0 - 6 does the same at full width, so a rounded size would look
  // tiny.
  for (const Case &C : Cases) {
    VOID *P = nullptr;
    EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, C.Size, &P), C.Status) << C.Size;
    EXPECT_EQ(P == nullptr, EFI_ERROR(C.Status)) << C.Size;
    if (P != nullptr) {
      // The pool reports the size asked for, not a rounded one.
      EXPECT_EQ(Fw.Pool().SizeOf(P), C.Size);
      Bs->FreePool(P);
    }
    EXPECT_EQ(Fw.Pool().LiveAllocations(), 0u) << C.Size;
  }
  // Refused requests count here too: the largest one was never granted.
  EXPECT_EQ(Fw.Pool().LargestRequest(), ~(UINTN)0);
  Fw.Pool().SetLimit(Old);
  EXPECT_EQ(Fw.Pool().Limit(), host::HostPool::DefaultLimit);
  EXPECT_LT(host::HostPool::DefaultLimit, (size_t)1 << 30) << "far below the 32-bit address space";
}

#if defined(__SANITIZE_ADDRESS__)
// Blocks are exactly the requested size: a read one byte past a 13-byte
// buffer, which 8-byte rounding used to hide, is reported.
TEST_F(HostModel, AddressSanitizerSeesTheByteAfterEveryPoolBuffer) {
  // In this style the child process runs the test binary afresh, which does not depend on the
  // state of threads in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Index 13 is the first byte past a 13-byte block. The volatile access keeps the compiler from
  // dropping a read whose value is not used.
  EXPECT_DEATH(
      {
        VOID *P = nullptr;
        Fw.BootServices()->AllocatePool(EfiBootServicesData, 13, &P);
        volatile UINT8 Byte = static_cast<volatile UINT8 *>(P)[13];
        (void)Byte;
      },
      "heap-buffer-overflow");
}
#endif

TEST_F(HostModel, PoolCatchesMisuse) {
  // A firmware of its own keeps the errors provoked here out of the pool of the fixture's
  // firmware.
  host::HostFirmware Local;
  VOID *P = nullptr;
  ASSERT_EQ(Local.BootServices()->AllocatePool(EfiBootServicesData, 10, &P), EFI_SUCCESS);
  EXPECT_EQ(Local.Pool().LiveBytes(), 10u);
  EXPECT_EQ(Local.BootServices()->FreePool(P), EFI_SUCCESS);
  EXPECT_EQ(Local.BootServices()->FreePool(P), EFI_INVALID_PARAMETER);
  int Stack = 0;
  EXPECT_EQ(Local.BootServices()->FreePool(&Stack), EFI_INVALID_PARAMETER);
  // Each bad free is refused with a status and also recorded, in call order: first the pointer
  // freed twice, then the stack address that never came from the pool.
  ASSERT_EQ(Local.Pool().Errors().size(), 2u);
  EXPECT_NE(Local.Pool().Errors()[0].find("double free"), std::string::npos);
  EXPECT_NE(Local.Pool().Errors()[1].find("foreign"), std::string::npos);
  Fw.Activate();
}

TEST_F(HostModel, VariablesFollowUefiSemantics) {
  EFI_RUNTIME_SERVICES *Rt = Fw.RuntimeServices();
  const uint8_t Data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(Rt->SetVariable(u"V", &kProtoA, FW_VARIABLE_ATTRIBUTES, 5, Data), EFI_SUCCESS);
  // Starts too small on purpose. The failed call stores the needed size, 5, in the same variable,
  // and the next call succeeds because it passes that value on.
  UINTN Size = 2;
  uint8_t Out[8] = {};
  UINT32 Attributes = 0;
  EXPECT_EQ(Rt->GetVariable(u"V", &kProtoA, &Attributes, &Size, Out), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u) << "the size needed";
  ASSERT_EQ(Rt->GetVariable(u"V", &kProtoA, &Attributes, &Size, Out), EFI_SUCCESS);
  EXPECT_EQ(Attributes, FW_VARIABLE_ATTRIBUTES);
  EXPECT_EQ(std::memcmp(Out, Data, 5), 0);
  EXPECT_EQ(Rt->GetVariable(u"V", &kProtoB, nullptr, &Size, Out), EFI_NOT_FOUND) << "the GUID is part of the name";
  // Writing an existing variable with other attributes is refused even though the data is valid.
  EXPECT_EQ(Rt->SetVariable(u"V", &kProtoA, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, Data), EFI_INVALID_PARAMETER)
      << "attributes are kept";
  ASSERT_EQ(Rt->SetVariable(u"V", &kProtoA, FW_VARIABLE_ATTRIBUTES, 0, nullptr), EFI_SUCCESS) << "size 0 deletes";
  EXPECT_EQ(Rt->GetVariable(u"V", &kProtoA, nullptr, &Size, Out), EFI_NOT_FOUND);
  // The variable is already gone, so a second delete finds nothing to remove.
  EXPECT_EQ(Rt->SetVariable(u"V", &kProtoA, FW_VARIABLE_ATTRIBUTES, 0, nullptr), EFI_NOT_FOUND);
}

TEST_F(HostModel, VariableStoreSurvivesSaveAndLoad) {
  char Path[] = "/tmp/fwvarsXXXXXX";
  int Fd = mkstemp(Path);
  ASSERT_GE(Fd, 0);
  // mkstemp is used only to reserve a unique name; the store opens the file again by its path.
  close(Fd);
  Fw.Variables().Put(u"Kept", kProtoA, {9, 8, 7}, FW_VARIABLE_ATTRIBUTES);
  // This one lacks the non-volatile attribute, so it must be missing after loading.
  Fw.Variables().Put(u"Volatile", kProtoA, {1}, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  ASSERT_TRUE(Fw.Variables().SaveToFile(Path));
  host::HostVariables Loaded;
  ASSERT_TRUE(Loaded.LoadFromFile(Path));
  // Removed before the checks on the content, so a failed ASSERT among them leaves no file behind.
  std::remove(Path);
  ASSERT_NE(Loaded.Find(u"Kept", kProtoA), nullptr);
  EXPECT_EQ(Loaded.Find(u"Kept", kProtoA)->Data, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(Loaded.Find(u"Kept", kProtoA)->Attributes, FW_VARIABLE_ATTRIBUTES);
  EXPECT_FALSE(Loaded.Has(u"Volatile", kProtoA)) << "only non-volatile variables are kept";
  EXPECT_FALSE(Loaded.LoadFromFile("/nonexistent/fwvars"));
}

TEST_F(HostModel, HomeVolumeReadSection) {
  using namespace host::fv;
  EFI_GUID Name = NumberedGuid(1);
  host::HostHomeVolume Home(
      Fw, FvBuilder().File(Name, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1}), Section::Raw({2, 3})}).Build());
  EFI_FIRMWARE_VOLUME_PROTOCOL *Fv = Home.Fv();
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Auth = 0;
  // Sections of one type are counted from 0 within the file: 1 is the second raw section, with the
  // bytes 2 and 3, and 2 is already past the end.
  ASSERT_EQ(Fv->ReadSection(Fv, &Name, EFI_SECTION_RAW, 1, &Buffer, &Size, &Auth), EFI_SUCCESS);
  EXPECT_EQ(Size, 2u);
  EXPECT_EQ(static_cast<uint8_t *>(Buffer)[1], 3);
  Fw.BootServices()->FreePool(Buffer);
  // A null buffer asks ReadSection to allocate one; the old pointer has just been freed and must
  // not be passed in as if it were the caller's own buffer.
  Buffer = nullptr;
  EXPECT_EQ(Fv->ReadSection(Fv, &Name, EFI_SECTION_RAW, 2, &Buffer, &Size, &Auth), EFI_NOT_FOUND);
  EFI_GUID Other = NumberedGuid(2);
  EXPECT_EQ(Fv->ReadSection(Fv, &Other, EFI_SECTION_RAW, 0, &Buffer, &Size, &Auth), EFI_NOT_FOUND);

  VOID *Block = nullptr;
  // The block protocol sits on the parent handle of the volume protocol, the same link a driver
  // follows from a file volume to its memory address.
  ASSERT_EQ(Fw.HandleProtocol(Fv->ParentHandle, &gEfiFirmwareVolumeBlockProtocolGuid, &Block), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Address = 0;
  auto *Fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *>(Block);
  ASSERT_EQ(Fvb->GetPhysicalAddress(Fvb, &Address), EFI_SUCCESS);
  // Both sides are narrowed to pointer width, because EFI_PHYSICAL_ADDRESS has 64 bits even where
  // pointers have 32.
  EXPECT_EQ((uintptr_t)Address, (uintptr_t)Home.Image());
}

}  // namespace
