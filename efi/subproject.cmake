# IA32 UEFI images: the driver as a PE32 boot-service driver, the platform
# shim that stands in for what OVMF lacks, and the test application that
# drives both in real firmware under QEMU.
#
# The images are built with clang++ for the MSVC triple (UEFI's structure
# layout and calling convention on IA32) and linked by lld-link, each object
# through a custom command, so that no host compile option reaches them. Only
# the compiler's own freestanding headers are on the include path.

find_program(FW_EFI_CLANGXX NAMES clang++ clang++-14)
find_program(FW_EFI_LLD_LINK NAMES lld-link lld-link-14)
find_package(Python3 COMPONENTS Interpreter)

if(NOT FW_EFI_CLANGXX OR NOT FW_EFI_LLD_LINK OR NOT Python3_Interpreter_FOUND)
  # CI must not pass with the real-firmware test left out.
  if(DEFINED ENV{CI})
    message(FATAL_ERROR "IA32 firmware images cannot be built: clang++, lld-link or python3 missing "
                        "(install the Debian packages clang, lld and python3)")
  endif()
  message(STATUS "IA32 firmware images not built: clang++, lld-link or python3 missing")
  return()
endif()

set(FW_EFI_DIR ${CMAKE_SOURCE_DIR}/efi)
set(FW_EFI_OUT ${CMAKE_BINARY_DIR}/efi)
set(FW_EFI_CXXFLAGS
    --target=i686-unknown-windows-msvc -std=c++20 -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -mno-stack-arg-probe -mno-sse -fno-strict-aliasing -O2
    -Wall -Wextra -Wno-unused-parameter ${FW_WERROR_FLAGS})
file(MAKE_DIRECTORY ${FW_EFI_OUT}/gen)

# fw_efi_objects(<out-var> <object-subdir> <include dirs...> SOURCES <sources...> [DEPENDS <files...>])
# Compiles each source into ${FW_EFI_OUT}/<object-subdir>/ and returns the objects.
function(fw_efi_objects out subdir)
  cmake_parse_arguments(ARG "" "" "INCLUDES;SOURCES;DEPENDS;FLAGS" ${ARGN})
  set(includes)
  foreach(dir ${ARG_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  set(objects)
  foreach(src ${ARG_SOURCES})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REGEX REPLACE "[/.]" "_" stem ${rel})
    set(obj ${FW_EFI_OUT}/${subdir}/${stem}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${FW_EFI_CLANGXX} ${FW_EFI_CXXFLAGS} ${ARG_FLAGS} ${includes} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} ${ARG_DEPENDS}
      DEPFILE ${obj}.d
      COMMENT "IA32 ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

# fw_efi_link(<image> <subsystem> <entry> <objects...>)
function(fw_efi_link image subsystem entry)
  add_custom_command(
    OUTPUT ${FW_EFI_OUT}/${image}
    COMMAND ${FW_EFI_LLD_LINK} /nologo /subsystem:${subsystem} /nodefaultlib /dynamicbase /entry:${entry}
            /map:${FW_EFI_OUT}/${image}.map /out:${FW_EFI_OUT}/${image} ${ARGN}
    DEPENDS ${ARGN}
    COMMENT "Linking IA32 ${image}"
    VERBATIM)
endfunction()

# The compiler's helpers (memcpy and friends, 64-bit division): linked into
# every image.
fw_efi_objects(FW_EFI_RUNTIME_OBJECTS runtime SOURCES ${FW_EFI_DIR}/runtime/EfiRuntime.cpp FLAGS -Wall -Wextra -Wno-unused-parameter)

# ---- The driver -----------------------------------------------------------------
set(FW_EFI_DRIVER_SOURCES)
foreach(dir ${FW_DRIVER_DIRS})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND FW_EFI_DRIVER_SOURCES ${_sources})
endforeach()
fw_efi_objects(FW_EFI_DRIVER_OBJECTS driver
               INCLUDES ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include ${FW_GENERATED_DIR}
               SOURCES ${FW_EFI_DRIVER_SOURCES})
fw_efi_link(FwConfigDxe.efi efi_boot_service_driver DriverEntry ${FW_EFI_DRIVER_OBJECTS} ${FW_EFI_RUNTIME_OBJECTS})

# ---- The home volume the shim serves ---------------------------------------------
# A Framework firmware volume built at build time by a host program over the
# test-side volume builder. It carries the driver (as the DXE dispatcher would
# find it), a freeform probe file whose bytes the test application looks for
# in the capsule of the working volume, and the sample feature manifest with
# the badge feature's image (efi/include/SampleFeatures.h). Files for later
# checks are added here.
add_executable(fw_make_home_volume ${FW_EFI_DIR}/tools/MakeHomeVolume.cpp)
target_include_directories(fw_make_home_volume PRIVATE ${FW_EFI_DIR}/include)
target_link_libraries(fw_make_home_volume PRIVATE fwboard)
# It also carries the four region templates; the platform flash image that
# the shim reads through its flash read protocol holds them at their
# regions' addresses.
set(FW_EFI_HOME_VOLUME ${FW_EFI_OUT}/HomeVolume.fv)
set(FW_EFI_FLASH_IMAGE ${FW_EFI_OUT}/PlatformFlash.bin)
add_custom_command(
  OUTPUT ${FW_EFI_HOME_VOLUME} ${FW_EFI_FLASH_IMAGE}
  COMMAND fw_make_home_volume ${FW_EFI_HOME_VOLUME}
          --driver 5A9E3DF6-4F1C-4C86-9B7E-2D3F51A0C0DE ${FW_EFI_OUT}/FwConfigDxe.efi FwConfigDxe
          --probe 0E4C36B1-7D5A-4E21-A8F3-6B9D2C71E845
          --sample-manifest
          --regions ${FW_EFI_FLASH_IMAGE}
  DEPENDS fw_make_home_volume ${FW_EFI_OUT}/FwConfigDxe.efi
  COMMENT "Home volume for the platform shim"
  VERBATIM)

# fw_efi_embed(<binary> <symbol> <generated .cpp>)
function(fw_efi_embed binary symbol out)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${FW_EFI_DIR}/scripts/embed_binary.py ${binary} ${symbol} ${out}
    DEPENDS ${FW_EFI_DIR}/scripts/embed_binary.py ${binary}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
endfunction()

set(FW_EFI_APP_INCLUDES ${FW_EFI_DIR}/include ${FW_EFI_DIR}/common ${CMAKE_SOURCE_DIR}/include ${FW_GENERATED_DIR})

# ---- The platform shim ---------------------------------------------------------
fw_efi_embed(${FW_EFI_HOME_VOLUME} kHomeVolumeImage ${FW_EFI_OUT}/gen/HomeVolumeImage.cpp)
fw_efi_embed(${FW_EFI_FLASH_IMAGE} kPlatformFlashImage ${FW_EFI_OUT}/gen/PlatformFlashImage.cpp)
file(GLOB FW_EFI_SHIM_SOURCES CONFIGURE_DEPENDS ${FW_EFI_DIR}/shim/*.cpp)
fw_efi_objects(FW_EFI_SHIM_OBJECTS shim INCLUDES ${FW_EFI_APP_INCLUDES} FLAGS -Wall -Wextra -Wno-unused-parameter
               SOURCES ${FW_EFI_SHIM_SOURCES} ${FW_EFI_OUT}/gen/HomeVolumeImage.cpp ${FW_EFI_OUT}/gen/PlatformFlashImage.cpp)
fw_efi_link(PlatformShim.efi efi_boot_service_driver ShimEntry ${FW_EFI_SHIM_OBJECTS} ${FW_EFI_RUNTIME_OBJECTS})

# ---- The test application ----------------------------------------------------
# Besides the shim and the driver it carries a baseline JFIF JPEG without
# colour marker, which the badge checks store through the badge feature.
set(FW_EFI_BADGE_JPEG ${FW_VECTORS_DIR}/images/jfif-baseline-320x240.jpg)
fw_efi_embed(${FW_EFI_OUT}/PlatformShim.efi kShimImage ${FW_EFI_OUT}/gen/ShimImage.cpp)
fw_efi_embed(${FW_EFI_OUT}/FwConfigDxe.efi kDriverImage ${FW_EFI_OUT}/gen/DriverImage.cpp)
fw_efi_embed(${FW_EFI_BADGE_JPEG} kBadgeJpegImage ${FW_EFI_OUT}/gen/BadgeJpegImage.cpp)
file(GLOB FW_EFI_APP_SOURCES CONFIGURE_DEPENDS ${FW_EFI_DIR}/app/*.cpp)
# The region checks read the driver's region table and roles
# (regions/RegionTable.cpp, regions/RegionRoles.cpp, with the GUID helpers of
# base/ they use).
fw_efi_objects(FW_EFI_APP_OBJECTS app INCLUDES ${FW_EFI_APP_INCLUDES} ${CMAKE_SOURCE_DIR} FLAGS -Wall -Wextra -Wno-unused-parameter
               SOURCES ${FW_EFI_APP_SOURCES} ${FW_EFI_DIR}/common/Console.cpp ${FW_EFI_OUT}/gen/ShimImage.cpp
                       ${CMAKE_SOURCE_DIR}/regions/RegionTable.cpp ${CMAKE_SOURCE_DIR}/regions/RegionRoles.cpp
                       ${CMAKE_SOURCE_DIR}/base/CommonHelpers.cpp ${CMAKE_SOURCE_DIR}/base/Globals.cpp
                       ${FW_EFI_OUT}/gen/DriverImage.cpp ${FW_EFI_OUT}/gen/BadgeJpegImage.cpp)
fw_efi_link(BOOTIA32.EFI efi_application AppEntry ${FW_EFI_APP_OBJECTS} ${FW_EFI_RUNTIME_OBJECTS})

# ---- The configuration tool in the shell -------------------------------------------
# FwCfg.efi drives the driver's published protocols from the UEFI shell. It
# shares the console, the shell arguments and the file access of common/,
# the pool owner of base/, the badge image probe of badge/ (pure functions
# on bytes), and the driver's region table and region roles of regions/.
set(FW_EFI_SHELL_INCLUDES ${FW_EFI_APP_INCLUDES} ${CMAKE_SOURCE_DIR})
set(FW_EFI_SHELL_COMMON ${FW_EFI_DIR}/common/Console.cpp ${FW_EFI_DIR}/common/ShellFiles.cpp
                        ${CMAKE_SOURCE_DIR}/base/CommonHelpers.cpp ${CMAKE_SOURCE_DIR}/base/Globals.cpp)
file(GLOB FW_EFI_FWCFG_SOURCES CONFIGURE_DEPENDS ${FW_EFI_DIR}/fwcfg/*.cpp)
fw_efi_objects(FW_EFI_FWCFG_OBJECTS fwcfg INCLUDES ${FW_EFI_SHELL_INCLUDES} FLAGS -Wall -Wextra -Wno-unused-parameter
               SOURCES ${FW_EFI_FWCFG_SOURCES} ${FW_EFI_SHELL_COMMON} ${CMAKE_SOURCE_DIR}/badge/ImageProbe.cpp
                       ${CMAKE_SOURCE_DIR}/regions/RegionTable.cpp ${CMAKE_SOURCE_DIR}/regions/RegionRoles.cpp)
fw_efi_link(FwCfg.efi efi_application FwCfgEntry ${FW_EFI_FWCFG_OBJECTS} ${FW_EFI_RUNTIME_OBJECTS})

# ShellTest.efi: the test side of the shell session (starts the driver it
# carries from the shim's home volume; compares files with the shim's flash
# copy).
fw_efi_objects(FW_EFI_SHELLTEST_OBJECTS shelltest INCLUDES ${FW_EFI_SHELL_INCLUDES} FLAGS -Wall -Wextra -Wno-unused-parameter
               SOURCES ${FW_EFI_DIR}/shelltest/ShellTest.cpp ${FW_EFI_SHELL_COMMON} ${FW_EFI_OUT}/gen/DriverImage.cpp)
fw_efi_link(ShellTest.efi efi_application ShellTestEntry ${FW_EFI_SHELLTEST_OBJECTS} ${FW_EFI_RUNTIME_OBJECTS})

add_custom_target(fwconfig_efi ALL
                  DEPENDS ${FW_EFI_OUT}/FwConfigDxe.efi ${FW_EFI_OUT}/PlatformShim.efi ${FW_EFI_OUT}/BOOTIA32.EFI
                          ${FW_EFI_OUT}/FwCfg.efi ${FW_EFI_OUT}/ShellTest.efi)

# ---- Tests -----------------------------------------------------------------------
# The images are PE32 for IA32 of the right subsystem, with base relocations
# and no imports, and no object carries static constructors (nothing runs
# them in firmware).
add_test(NAME efi_pe32_images
         COMMAND ${Python3_EXECUTABLE} ${FW_EFI_DIR}/scripts/check_pe32.py
                 --image ${FW_EFI_OUT}/FwConfigDxe.efi 11 --image ${FW_EFI_OUT}/PlatformShim.efi 11
                 --image ${FW_EFI_OUT}/BOOTIA32.EFI 10 --image ${FW_EFI_OUT}/FwCfg.efi 10
                 --image ${FW_EFI_OUT}/ShellTest.efi 10
                 --objects ${FW_EFI_DRIVER_OBJECTS} ${FW_EFI_SHIM_OBJECTS} ${FW_EFI_APP_OBJECTS}
                 ${FW_EFI_FWCFG_OBJECTS} ${FW_EFI_SHELLTEST_OBJECTS}
                 ${FW_EFI_RUNTIME_OBJECTS})
set_tests_properties(efi_pe32_images PROPERTIES LABELS efi)

# Two boots of OVMF IA32 under QEMU with one copy of the variable store; the
# test makes its own FAT image and store copy in a fresh directory.
add_test(NAME efi_qemu_boot
         COMMAND ${Python3_EXECUTABLE} ${FW_EFI_DIR}/scripts/run_qemu_test.py --app ${FW_EFI_OUT}/BOOTIA32.EFI
                 --work-dir ${FW_EFI_OUT}/qemu-runs)
set_tests_properties(efi_qemu_boot PROPERTIES LABELS "qemu;efi" TIMEOUT 300)

# FwCfg.efi in OVMF's own UEFI shell: two boots on one variable store, each
# running one session file of shelltest/ from startup.nsh and comparing every
# command's console output and shell status with the file.
add_test(NAME efi_qemu_shell
         COMMAND ${Python3_EXECUTABLE} ${FW_EFI_DIR}/scripts/run_qemu_shell_test.py --efi-dir ${FW_EFI_OUT}
                 --session ${FW_EFI_DIR}/shelltest/session-1.txt --session ${FW_EFI_DIR}/shelltest/session-2.txt
                 --unlock-header ${FW_GENERATED_DIR}/UnlockSuffixes.h --work-dir ${FW_EFI_OUT}/qemu-runs)
set_tests_properties(efi_qemu_shell PROPERTIES LABELS "qemu;efi" TIMEOUT 300)
