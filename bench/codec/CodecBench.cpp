// Speed and output size of the type-1 codec (EFI encoder, EFI and Tiano
// decoding) and of the type-2 codec (LZMA), for every reference vector and a
// 4 MiB firmware-volume-like input made of the installed OVMF images, and
// the sample board's DXE volume.
//
// Counters: "size" is the packed size in bytes, "ratio" packed/original,
// "ref_size" the reference encoder's size of the same vector (EFI or Tiano).
// EfiEncodeOnThreads is the host's packing of inputs of several segments,
// coded on "threads" threads (wall time). EfiEncodeThorough is the thorough
// packing on one thread ("fast_size": the fast packing's size of the same
// input), EfiEncodeThoroughOnThreads its segments coded on threads and
// joined, as the host packs the fast ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "boardlib/SampleBoard.h"
#include "codec/EfiCompress.h"
#include "codec/EfiDecompress.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "host/codecs/CompressionProtocols.h"
#include "host/codecs/LzmaCodec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as empty rather than failing; a vector without reference
// streams therefore ends up with empty RefEfi and RefTiano.
Bytes ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), {});
}

struct Input {
  std::string Name;
  Bytes Data;
  Bytes RefEfi, RefTiano;  // empty for inputs without reference streams
};

// The OVMF images are real firmware volumes (code, nested compressed
// volumes, padding); their concatenation, cut to 4 MiB, stands in for a
// flash image.
Bytes FirmwareLike() {
  Bytes Out;
  for (const char *Path : {"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd",
                           "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/ovmf/OVMF.fd"}) {
    const Bytes B = ReadFile(Path);
    Out.insert(Out.end(), B.begin(), B.end());
    if (Out.size() >= (4u << 20)) break;
  }
  // The last image can overshoot, so the excess is cut; when the images are missing or small the
  // result stays shorter and Inputs() leaves it out.
  if (Out.size() > (4u << 20)) Out.resize(4u << 20);
  return Out;
}

// The sample board's DXE volume, unpacked from the compression section of
// its file in the region templates: the stream the tool unpacks most.
Bytes SampleDxeVolume() {
  if (!host::sample::SampleSourcesAvailable()) return {};
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  for (const Bytes &Template : host::SampleBoard().Templates) {
    EFI_FFS_FILE_HEADER *File = nullptr;
    if (!Template.empty() && FvFindFile(Template.data(), &host::sample::kDxeVolumeFile, &File) == EFI_SUCCESS &&
        FfsFindSection(File, EFI_SECTION_COMPRESSION, &Section) == EFI_SUCCESS)
      break;
    Section = nullptr;
  }
  if (Section == nullptr) return {};
  const uint8_t *S = reinterpret_cast<const uint8_t *>(Section);
  const uint32_t Size = (uint32_t)S[0] | (uint32_t)S[1] << 8 | (uint32_t)S[2] << 16;
  if (Size < COMPRESSION_SECTION_HEADER_SIZE || S[COMPRESSION_OFFSET_TYPE] != 1) return {};
  const uint8_t *Stream = S + COMPRESSION_SECTION_HEADER_SIZE;
  const uint32_t StreamSize = Size - COMPRESSION_SECTION_HEADER_SIZE;
  uint32_t Orig = 0, ScratchSize = 0;
  if (fwcodec::EfiGetInfo(Stream, StreamSize, &Orig, &ScratchSize) != fwcodec::CodecStatus::Success) return {};
  Bytes Out(Orig), Scratch(ScratchSize);
  if (fwcodec::EfiDecompress(Stream, StreamSize, Out.data(), Orig, Scratch.data(), ScratchSize) !=
      fwcodec::CodecStatus::Success)
    return {};
  return Out;
}

const std::vector<Input> &Inputs() {
  static const std::vector<Input> All = [] {
    std::vector<Input> V;
    const std::string Dir = std::string(FW_VECTORS_DIR) + "/compress/";
    for (const char *Name : {"empty", "one_byte", "three_bytes", "zeros_255", "zeros_64k", "random_100k",
                             "text_200k", "x86elf32_300k", "mixed_1m"}) {
      if (!std::filesystem::exists(Dir + Name + ".bin")) continue;
      V.push_back({Name, ReadFile(Dir + Name + ".bin"), ReadFile(Dir + Name + ".efi"), ReadFile(Dir + Name + ".tiano")});
    }
    Bytes Fv = FirmwareLike();
    if (Fv.size() == (4u << 20)) V.push_back({"ovmf_4m", std::move(Fv), {}, {}});
    Bytes Dxe = SampleDxeVolume();
    if (!Dxe.empty()) V.push_back({"sample_dxe", std::move(Dxe), {}, {}});
    return V;
  }();
  return All;
}

Bytes EfiPack(const Bytes &Data, fwcodec::EfiPacking Packing = fwcodec::EfiPacking::Fast) {
  Bytes Scratch(fwcodec::EfiCompressScratchSize(Packing));
  Bytes Out(fwcodec::EfiCompressBound((uint32_t)Data.size()));
  uint32_t Size = (uint32_t)Out.size();
  if (fwcodec::EfiCompress(Data.data(), (uint32_t)Data.size(), Out.data(), &Size, Scratch.data(),
                           (uint32_t)Scratch.size(), Packing) != fwcodec::CodecStatus::Success)
    return {};
  Out.resize(Size);
  return Out;
}

// Throughput counts original bytes for encoding and decoding alike, so the rates are comparable. A
// 1000-byte input packed to 250 bytes gives ratio 0.25; an empty input gets 0 instead of a
// division by zero.
void SetCounters(benchmark::State &State, const Input &In, size_t Packed, const Bytes &Ref) {
  State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)In.Data.size());
  State.counters["size"] = (double)Packed;
  State.counters["ratio"] = In.Data.empty() ? 0.0 : (double)Packed / (double)In.Data.size();
  if (!Ref.empty()) State.counters["ref_size"] = (double)Ref.size();
}

void EfiEncode(benchmark::State &State, const Input &In, fwcodec::EfiPacking Packing) {
  Bytes Scratch(fwcodec::EfiCompressScratchSize(Packing));
  Bytes Out(fwcodec::EfiCompressBound((uint32_t)In.Data.size()));
  uint32_t Size = 0;
  for (auto _ : State) {
    Size = (uint32_t)Out.size();
    if (fwcodec::EfiCompress(In.Data.data(), (uint32_t)In.Data.size(), Out.data(), &Size, Scratch.data(),
                             (uint32_t)Scratch.size(), Packing) != fwcodec::CodecStatus::Success)
      State.SkipWithError("compression failed");
    benchmark::DoNotOptimize(Out.data());
  }
  SetCounters(State, In, Size, In.RefEfi);
  if (Packing == fwcodec::EfiPacking::Thorough) State.counters["fast_size"] = (double)EfiPack(In.Data).size();
}

// The thorough packing's segments on threads (each with its own scratch),
// joined; wall time.
Bytes ThoroughOnThreads(const Bytes &Data, uint32_t Threads) {
  const uint32_t Size = (uint32_t)Data.size();
  const uint32_t Count = fwcodec::EfiCompressSegmentCount(Size);
  const uint32_t Bound = fwcodec::EfiCompressBound(fwcodec::kEfiCompressSegment);
  std::vector<Bytes> Codes(Count, Bytes(Bound));
  std::vector<fwcodec::EfiSegmentCode> Segments(Count);
  std::atomic<uint32_t> Next{0};
  std::atomic<bool> Failed{false};
  std::vector<std::thread> Workers;
  for (uint32_t T = 0; T < Threads; T++)
    Workers.emplace_back([&] {
      Bytes Scratch(fwcodec::EfiCompressScratchSize(fwcodec::EfiPacking::Thorough));
      for (uint32_t I; (I = Next++) < Count;) {
        uint32_t CodeSize = Bound;
        uint64_t Bits = 0;
        if (fwcodec::EfiCompressSegment(Data.data(), Size, I, Codes[I].data(), &CodeSize, &Bits, Scratch.data(),
                                        (uint32_t)Scratch.size(),
                                        fwcodec::EfiPacking::Thorough) != fwcodec::CodecStatus::Success)
          Failed = true;
        Segments[I] = {Codes[I].data(), Bits};
      }
    });
  for (std::thread &W : Workers) W.join();
  if (Failed) return {};
  Bytes Out(fwcodec::EfiCompressBound(Size));
  uint32_t OutSize = (uint32_t)Out.size();
  if (fwcodec::EfiCompressJoin(Segments.data(), Count, Size, Out.data(), &OutSize) != fwcodec::CodecStatus::Success)
    return {};
  Out.resize(OutSize);
  return Out;
}

uint32_t PackingThreads(const Input &In) {
  return std::min<uint32_t>(fwcodec::EfiCompressSegmentCount((uint32_t)In.Data.size()),
                            std::max(1u, std::thread::hardware_concurrency()));
}

void EfiEncodeThoroughOnThreads(benchmark::State &State, const Input &In) {
  Bytes Out;
  for (auto _ : State) {
    Out = ThoroughOnThreads(In.Data, PackingThreads(In));
    if (Out.empty()) State.SkipWithError("compression failed");
    benchmark::DoNotOptimize(Out.data());
  }
  SetCounters(State, In, Out.size(), In.RefEfi);
  State.counters["threads"] = (double)PackingThreads(In);
}

// The host's type-1 packing: the segments of a large input on threads
// (wall time; the same stream as EfiEncode).
void EfiEncodeOnThreads(benchmark::State &State, const Input &In) {
  Bytes Out;
  for (auto _ : State) {
    if (host::codecs::EfiCompressBytes(In.Data.data(), (uint32_t)In.Data.size(), &Out) != EFI_SUCCESS)
      State.SkipWithError("compression failed");
    benchmark::DoNotOptimize(Out.data());
  }
  SetCounters(State, In, Out.size(), In.RefEfi);
  State.counters["threads"] = (double)PackingThreads(In);
}

// Stream is what gets decoded; Ref only supplies the ref_size counter, which is omitted when Ref
// is empty.
void DecodeStream(benchmark::State &State, const Input &In, const Bytes &Stream, const Bytes &Ref) {
  Bytes Scratch(fwcodec::EfiDecodeScratchSize());
  Bytes Out(In.Data.size());
  for (auto _ : State) {
    if (fwcodec::EfiDecompress(Stream.data(), (uint32_t)Stream.size(), Out.data(), (uint32_t)Out.size(),
                               Scratch.data(), (uint32_t)Scratch.size()) != fwcodec::CodecStatus::Success)
      State.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(Out.data());
  }
  // Compared after the loop to keep the check out of the timing; it sees the output of the last
  // iteration.
  if (Out != In.Data) State.SkipWithError("decoded data differs");
  SetCounters(State, In, Stream.size(), Ref);
}

void LzmaEncode(benchmark::State &State, const Input &In) {
  Bytes Out;
  for (auto _ : State) {
    if (host::codecs::LzmaCompress(In.Data.data(), In.Data.size(), &Out) != EFI_SUCCESS)
      State.SkipWithError("LZMA compression failed");
  }
  SetCounters(State, In, Out.size(), {});
}

// Packing happens once ahead of the loop, so only decoding is timed. An empty Ref is passed to
// SetCounters, so no ref_size appears.
void LzmaDecode(benchmark::State &State, const Input &In) {
  Bytes Packed;
  host::codecs::LzmaCompress(In.Data.data(), In.Data.size(), &Packed);
  Bytes Out(In.Data.size());
  for (auto _ : State) {
    if (host::codecs::LzmaDecompress(Packed.data(), (uint32_t)Packed.size(), Out.data(), (uint32_t)Out.size()) !=
        EFI_SUCCESS)
      State.SkipWithError("LZMA decompression failed");
  }
  SetCounters(State, In, Packed.size(), {});
}

const int Registered = [] {
  for (const Input &In : Inputs()) {
    const Input *P = &In;
    benchmark::RegisterBenchmark(("EfiEncode/" + In.Name).c_str(),
                                 [P](benchmark::State &S) { EfiEncode(S, *P, fwcodec::EfiPacking::Fast); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("EfiEncodeThorough/" + In.Name).c_str(),
                                 [P](benchmark::State &S) { EfiEncode(S, *P, fwcodec::EfiPacking::Thorough); })
        ->Unit(benchmark::kMillisecond);
    if (fwcodec::EfiCompressSegmentCount((uint32_t)In.Data.size()) > 1)
      benchmark::RegisterBenchmark(("EfiEncodeOnThreads/" + In.Name).c_str(),
                                   [P](benchmark::State &S) { EfiEncodeOnThreads(S, *P); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    if (fwcodec::EfiCompressSegmentCount((uint32_t)In.Data.size()) > 1)
      benchmark::RegisterBenchmark(("EfiEncodeThoroughOnThreads/" + In.Name).c_str(),
                                   [P](benchmark::State &S) { EfiEncodeThoroughOnThreads(S, *P); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    // Our own stream, then the reference encoder's streams of both variants.
    auto Own = std::make_shared<Bytes>(EfiPack(In.Data));
    benchmark::RegisterBenchmark(("EfiDecode/" + In.Name).c_str(),
                                 [P, Own](benchmark::State &S) { DecodeStream(S, *P, *Own, P->RefEfi); })
        ->Unit(benchmark::kMillisecond);
    if (!In.RefEfi.empty()) {
      benchmark::RegisterBenchmark(("EfiDecodeReferenceStream/" + In.Name).c_str(),
                                   [P](benchmark::State &S) { DecodeStream(S, *P, P->RefEfi, P->RefEfi); })
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("TianoDecodeReferenceStream/" + In.Name).c_str(),
                                   [P](benchmark::State &S) { DecodeStream(S, *P, P->RefTiano, P->RefTiano); })
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("LzmaEncode/" + In.Name).c_str(), [P](benchmark::State &S) { LzmaEncode(S, *P); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("LzmaDecode/" + In.Name).c_str(), [P](benchmark::State &S) { LzmaDecode(S, *P); })
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
