#include "boardlib/ManifestBuilder.h"

#include <cstdlib>

#include "Guids.h"
#include "boardlib/RecordBuilder.h"

namespace host::manifest {

namespace {

void Put32(Bytes &Out, uint32_t V) {
  for (int I = 0; I < 4; I++) Out.push_back((uint8_t)(V >> (8 * I)));
}

void PutString(Bytes &Out, const std::u16string &S) {
  for (char16_t C : S) {
    Out.push_back((uint8_t)C);
    Out.push_back((uint8_t)(C >> 8));
  }
  Out.push_back(0);
  Out.push_back(0);
}

}  // namespace

Bytes EntryBytes(const Entry &E) {
  if (E.Required.size() > 255) std::abort();
  Bytes Out = host::records::GuidBytes(E.Guid);
  Put32(Out, E.Kind);
  Out.push_back(E.Fixed);
  Out.push_back(E.Replaceable);
  Out.push_back(E.DefaultEnabled);
  PutString(Out, E.Name);
  PutString(Out, E.Description);
  Out.push_back((uint8_t)E.Required.size());
  for (const EFI_GUID &G : E.Required) {
    Bytes B = host::records::GuidBytes(G);
    Out.insert(Out.end(), B.begin(), B.end());
  }
  return Out;
}

ManifestBuilder &ManifestBuilder::Feature(const EFI_GUID &Guid, const std::u16string &Name,
                                          const std::u16string &Description) {
  Entry E;
  E.Guid = Guid;
  E.Name = Name;
  E.Description = Description;
  return Add(E);
}

ManifestBuilder &ManifestBuilder::Add(const Entry &E) {
  Entries_.push_back(E);
  return *this;
}

Entry &ManifestBuilder::Last() {
  if (Entries_.empty()) std::abort();
  return Entries_.back();
}

ManifestBuilder &ManifestBuilder::Kind(uint32_t Kind) {
  Last().Kind = Kind;
  return *this;
}
ManifestBuilder &ManifestBuilder::Fixed(uint8_t Byte) {
  Last().Fixed = Byte;
  return *this;
}
ManifestBuilder &ManifestBuilder::Replaceable(uint8_t Byte) {
  Last().Replaceable = Byte;
  return *this;
}
ManifestBuilder &ManifestBuilder::DefaultEnabled(uint8_t Byte) {
  Last().DefaultEnabled = Byte;
  return *this;
}
ManifestBuilder &ManifestBuilder::Requires(const std::vector<EFI_GUID> &Guids) {
  Last().Required = Guids;
  return *this;
}
ManifestBuilder &ManifestBuilder::RawBytes(const Bytes &Data) {
  Tail_.insert(Tail_.end(), Data.begin(), Data.end());
  return *this;
}
ManifestBuilder &ManifestBuilder::Signature(uint32_t Value) {
  Signature_ = Value;
  return *this;
}
ManifestBuilder &ManifestBuilder::Reserved(uint32_t Value) {
  Reserved_ = Value;
  return *this;
}
ManifestBuilder &ManifestBuilder::TotalSize(uint32_t Value) {
  TotalSize_ = Value;
  return *this;
}

Bytes ManifestBuilder::Build() const {
  Bytes Body;
  for (const Entry &E : Entries_) {
    Bytes B = EntryBytes(E);
    Body.insert(Body.end(), B.begin(), B.end());
  }
  Body.insert(Body.end(), Tail_.begin(), Tail_.end());
  Bytes Out;
  Put32(Out, Signature_);
  Put32(Out, Reserved_);
  Put32(Out, TotalSize_ ? *TotalSize_ : (uint32_t)(12 + Body.size()));
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

Bytes HomeVolumeWith(const Bytes &Manifest, host::fv::FvBuilder Extra) {
  Extra.File(gFeatureManifestFileGuid, EFI_FV_FILETYPE_FREEFORM, {host::fv::Section::Raw(Manifest)});
  return Extra.Build();
}

}  // namespace host::manifest
