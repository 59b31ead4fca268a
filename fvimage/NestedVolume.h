// The volume inside a firmware file, and the way back. A file holding a
// nested volume carries it in a firmware volume image section, either among
// its own sections or as the first section of the data its compression
// section unpacks to; which of the two a caller looks at, and in which
// order, is the caller's rule.
#pragma once

#include "fvimage/FfsSection.h"

// A bounded view of the volume inside a file: Image is Length bytes long (the
// length its block map gives) and lies wholly inside the section that holds
// it, in the file or in the view's unpacked data.
struct NESTED_VOLUME {
  const UINT8 *Image = nullptr;
  UINT32 Length = 0;
  FFS_SECTION_VIEW Section;
};

// Opens the volume that File holds at Place. The statuses of FfsOpenSection
// for the firmware volume image section, and EFI_BAD_BUFFER_SIZE when the
// volume's header or block map reaches past that section: such a volume is
// not opened, so no walk reads past the buffer it lies in.
EFI_STATUS FvOpenNestedVolume(const EFI_FFS_FILE_HEADER *File, FFS_SECTION_PLACE Place, NESTED_VOLUME *Volume);

// Wraps the complete volume Image as File held the volume As was opened
// from: a firmware volume image section, packed again with the same
// compression type when it was packed, as the only section of a new file
// with File's name and type. FW_NO_ROOM when the section or the file would
// not fit its 24-bit Size; the failures of SectionCompress and
// FfsBuildFile otherwise.
EFI_STATUS FvWrapNestedVolume(const EFI_FFS_FILE_HEADER *File, const NESTED_VOLUME *As, const UINT8 *Image,
                              EFI_FFS_FILE_HEADER **Wrapped);

// The file that carries the window of another flash region in a volume: a
// firmware volume image file named Name that starts At bytes into the volume
// and whose volume section's data begins exactly Window bytes into it. A raw
// section of Erase bytes fills the room from the file's header up to the
// volume section; the section's data is the window, WindowSize bytes: Inner
// (a complete volume of InnerLength bytes, the other region's image), then
// Erase bytes, as that region's own write leaves its flash. The file ends
// FFS_TAIL_SIZE bytes behind the window. EFI_INVALID_PARAMETER when At is no
// multiple of 8, when fewer than FV_WINDOW_FILE_LEAD bytes lie between At and
// Window, or when Inner is longer than the window; FW_NO_ROOM when the file
// would not fit its 24-bit Size; EFI_OUT_OF_RESOURCES.
constexpr UINT32 FV_WINDOW_FILE_LEAD = FFS_HEADER_SIZE + SECTION_HEADER_SIZE + SECTION_HEADER_SIZE;
EFI_STATUS FvBuildWindowFile(const EFI_GUID *Name, UINT32 At, UINT32 Window, const UINT8 *Inner, UINT32 InnerLength,
                             UINT32 WindowSize, UINT8 Erase, EFI_FFS_FILE_HEADER **File);
