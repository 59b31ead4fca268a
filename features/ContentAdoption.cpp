#include "features/ContentAdoption.h"

#include "Guids.h"
#include "base/Globals.h"
#include "base/PoolBuffer.h"
#include "features/FeatureProtocol.h"
#include "features/GuidList.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"

EFI_STATUS AdoptInstalledContent(FW_CONFIG_PRIVATE *Private) {
  GUID_LIST_PROTOCOL *List = nullptr;
  EFI_STATUS Status = GuidListFromVolume(Private->InstalledVolume, &List);
  if (EFI_ERROR(Status)) return Status;

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  Status = gBS->LocateHandleBuffer(ByProtocol, &gFeatureProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    List->Free(List);
    return Status;
  }
  PoolPtr<EFI_HANDLE> HandleBuffer(Handles);

  // A failure of the feature's own operations stops the walk with its status;
  // a feature without adoptable content is passed over.
  for (UINTN I = 0; I < Count; I++) {
    FEATURE_PROTOCOL *Feature = nullptr;
    Status = gBS->HandleProtocol(Handles[I], &gFeatureProtocolGuid, reinterpret_cast<VOID **>(&Feature));
    if (EFI_ERROR(Status)) break;
    BOOLEAN Replaceable = FALSE;
    Status = Feature->GetReplaceable(Feature, &Replaceable);
    if (EFI_ERROR(Status)) break;
    if (!Replaceable) continue;
    BOOLEAN Customized = FALSE;
    Status = Feature->GetCustomized(Feature, &Customized);
    if (EFI_ERROR(Status)) break;
    if (Customized) continue;
    EFI_GUID Guid;
    Status = Feature->GetGuid(Feature, &Guid);
    if (EFI_ERROR(Status)) break;
    if (!List->Contains(List, &Guid)) continue;
    EFI_FFS_FILE_HEADER *File = nullptr;
    if (EFI_ERROR(FvFindFile(Private->InstalledVolume, &Guid, &File))) continue;
    VOID *Data = nullptr;
    UINT32 Size = 0;
    if (EFI_ERROR(FfsRawData(File, &Data, &Size))) continue;
    // The data points into the installed volume. A feature that does not
    // take such content (a plain replaceable feature, an image it cannot
    // use) keeps its own and the walk goes on; any other failure, running
    // out of pool above all, ends the walk with its status, so that no
    // caller takes an adoption for complete that is not.
    Status = Feature->SetContent(Feature, Data, Size);
    if (Status == EFI_UNSUPPORTED || Status == EFI_INVALID_PARAMETER) {
      Status = EFI_SUCCESS;
      continue;
    }
    if (EFI_ERROR(Status)) break;
  }
  List->Free(List);
  return Status;
}
