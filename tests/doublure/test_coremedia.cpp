// CoreMedia of the stand-in, reached as the binding reaches it: C symbols looked up in the
// library's handle, the project's own declarations of the types.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../../doublure_macos/interne/systeme.hpp"
#include "capture_mac/macos/coremedia.hpp"
#include "doublure/controle.h"
#include "doublure/controle_systeme.h"

extern "C" {
struct CMBlockBufferCustomBlockSource {
  std::uint32_t version;
  void* (*AllocateBlock)(void* refCon, std::size_t sizeInBytes);
  void (*FreeBlock)(void* refCon, void* doomedMemoryBlock, std::size_t sizeInBytes);
  void* refCon;
};
struct AudioStreamPacketDescription;
extern const CFAllocatorRef kCFAllocatorNull;
}

namespace {

constexpr OSStatus kCMBlockBufferBlockAllocationFailedErr = -12701;
constexpr OSStatus kCMBlockBufferBadCustomBlockSourceErr = -12702;
constexpr OSStatus kCMBlockBufferBadOffsetParameterErr = -12703;
constexpr OSStatus kCMBlockBufferBadLengthParameterErr = -12704;
constexpr OSStatus kCMBlockBufferBadPointerParameterErr = -12705;
constexpr OSStatus kCMBlockBufferUnallocatedBlockErr = -12707;
constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
constexpr OSStatus kCMSampleBufferError_InvalidMediaTypeForOperation = -12741;
constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;
constexpr std::uint32_t lpcm = 0x6C70636D;
const char* const genres[] = {"CMBlockBuffer", "CMFormatDescription", "CMSampleBuffer"};

// The extra calls that tests use beside the binding's table.
struct Supplements {
  OSStatus (*CMBlockBufferAssureBlockMemory)(CMBlockBufferRef) = nullptr;
  CMTime (*CMSampleBufferGetPresentationTimeStamp)(CMSampleBufferRef) = nullptr;
  std::uint32_t (*CMFormatDescriptionGetMediaType)(CMFormatDescriptionRef) = nullptr;
  long (*CFGetRetainCount)(CFTypeRef) = nullptr;
};

template <class F>
void lier(void* bibliotheque, F& fonction, const char* nom) {
  fonction = reinterpret_cast<F>(dlsym(bibliotheque, nom));
  ASSERT_NE(fonction, nullptr) << nom;
}

class CoreMediaStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    doublure_systeme_reinitialiser();
    for (int i = 0; i < 3; ++i) avant_[i] = doublure_vivants(genres[i]);
    bibliotheque_ = dlopen("libdoublure_macos.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(bibliotheque_, nullptr) << dlerror();
#define LIER(nom) lier(bibliotheque_, cm_.nom, #nom)
    LIER(CMSampleBufferGetNumSamples);
    LIER(CMSampleBufferGetDataBuffer);
    LIER(CMBlockBufferGetDataLength);
    LIER(CMBlockBufferCopyDataBytes);
    LIER(CMSampleBufferGetFormatDescription);
    LIER(CMAudioFormatDescriptionGetStreamBasicDescription);
    LIER(CMTimeMake);
    LIER(CMBlockBufferCreateWithMemoryBlock);
    LIER(CMBlockBufferReplaceDataBytes);
    LIER(CMAudioFormatDescriptionCreate);
    LIER(CMAudioSampleBufferCreateReadyWithPacketDescriptions);
    LIER(CFRetain);
    LIER(CFRelease);
#undef LIER
#define LIER(nom) lier(bibliotheque_, plus_.nom, #nom)
    LIER(CMBlockBufferAssureBlockMemory);
    LIER(CMSampleBufferGetPresentationTimeStamp);
    LIER(CMFormatDescriptionGetMediaType);
    LIER(CFGetRetainCount);
#undef LIER
  }

  void TearDown() override {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(doublure_vivants(genres[i]), avant_[i]) << genres[i];
    if (bibliotheque_) dlclose(bibliotheque_);
    doublure_systeme_reinitialiser();
  }

  long vivants(int i) const {
    return doublure_vivants(genres[i]) - avant_[i];
  }

  CMBlockBufferRef bloc(std::size_t longueur, CMBlockBufferFlags drapeaux = 1) {
    CMBlockBufferRef b = nullptr;
    EXPECT_EQ(cm_.CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, longueur, nullptr, nullptr,
                                                     0, longueur, drapeaux, &b),
              0);
    return b;
  }

  CMFormatDescriptionRef format(const AudioStreamBasicDescription& d) {
    CMFormatDescriptionRef f = nullptr;
    EXPECT_EQ(cm_.CMAudioFormatDescriptionCreate(nullptr, &d, 0, nullptr, 0, nullptr, nullptr, &f),
              0);
    return f;
  }

  void* bibliotheque_ = nullptr;
  capture_mac::macos::ModulesCoreMedia cm_;
  Supplements plus_;
  long avant_[3] = {};
};

std::vector<std::uint8_t> octets_de(const std::vector<float>& v) {
  std::vector<std::uint8_t> o(v.size() * 4);
  std::memcpy(o.data(), v.data(), o.size());
  return o;
}

const AudioStreamBasicDescription stereo_48k{48000.0, lpcm, 9, 8, 1, 8, 2, 32, 0};

TEST_F(CoreMediaStandIn, TheCreationChainReadsBackPointByPoint) {
  const std::vector<float> signal{-0.5f, 0.1f, 0.0f, 0.1f, 0.5f, 0.1f};
  const auto octets = octets_de(signal);
  const std::size_t L = octets.size();

  CMBlockBufferRef b = bloc(L);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(cm_.CMBlockBufferReplaceDataBytes(octets.data(), b, 0, L), 0);
  CMFormatDescriptionRef f = format(stereo_48k);
  ASSERT_NE(f, nullptr);
  const CMTime zero = cm_.CMTimeMake(0, 48000);
  EXPECT_EQ(zero.value, 0);
  EXPECT_EQ(zero.timescale, 48000);
  EXPECT_EQ(zero.flags, 1u);  // valid
  EXPECT_EQ(zero.epoch, 0);
  CMSampleBufferRef p = nullptr;
  ASSERT_EQ(
      cm_.CMAudioSampleBufferCreateReadyWithPacketDescriptions(nullptr, b, f, 3, zero, nullptr, &p),
      0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(vivants(0), 1);
  EXPECT_EQ(vivants(1), 1);
  EXPECT_EQ(vivants(2), 1);

  // The packet keeps its block buffer and its description once their creator lets go.
  EXPECT_EQ(plus_.CFGetRetainCount(b), 2);
  cm_.CFRelease(b);
  cm_.CFRelease(f);
  EXPECT_EQ(vivants(0), 1);
  EXPECT_EQ(vivants(1), 1);

  EXPECT_EQ(cm_.CMSampleBufferGetNumSamples(p), 3);
  CMBlockBufferRef lu = cm_.CMSampleBufferGetDataBuffer(p);
  EXPECT_EQ(lu, b);
  ASSERT_EQ(cm_.CMBlockBufferGetDataLength(lu), L);
  std::vector<std::uint8_t> copie(L);
  ASSERT_EQ(cm_.CMBlockBufferCopyDataBytes(lu, 0, L, copie.data()), 0);
  EXPECT_EQ(copie, octets);
  std::array<std::uint8_t, 8> milieu{};
  ASSERT_EQ(cm_.CMBlockBufferCopyDataBytes(lu, 8, 8, milieu.data()), 0);
  EXPECT_EQ(0, std::memcmp(milieu.data(), octets.data() + 8, 8));

  CMFormatDescriptionRef fl = cm_.CMSampleBufferGetFormatDescription(p);
  EXPECT_EQ(fl, f);
  const AudioStreamBasicDescription* d = cm_.CMAudioFormatDescriptionGetStreamBasicDescription(fl);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(0, std::memcmp(d, &stereo_48k, sizeof stereo_48k));
  EXPECT_EQ(plus_.CMFormatDescriptionGetMediaType(fl), 0x736F756Eu);  // 'soun'
  const CMTime t = plus_.CMSampleBufferGetPresentationTimeStamp(p);
  EXPECT_EQ(t.timescale, 48000);
  EXPECT_EQ(t.value, 0);

  // Replacing a middle run changes those bytes only.
  const std::array<std::uint8_t, 4> neuf{1, 2, 3, 4};
  ASSERT_EQ(cm_.CMBlockBufferReplaceDataBytes(neuf.data(), lu, 4, 4), 0);
  ASSERT_EQ(cm_.CMBlockBufferCopyDataBytes(lu, 0, L, copie.data()), 0);
  auto attendu = octets;
  std::copy(neuf.begin(), neuf.end(), attendu.begin() + 4);
  EXPECT_EQ(copie, attendu);

  cm_.CFRelease(p);
  EXPECT_EQ(vivants(0), 0);
  EXPECT_EQ(vivants(1), 0);
  EXPECT_EQ(vivants(2), 0);
}

TEST_F(CoreMediaStandIn, ADescriptionLivesAsLongAsItsFormat) {
  CMFormatDescriptionRef f = format(stereo_48k);
  const AudioStreamBasicDescription* d = cm_.CMAudioFormatDescriptionGetStreamBasicDescription(f);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(cm_.CFRetain(f), f);
  cm_.CFRelease(f);
  EXPECT_EQ(vivants(1), 1);
  EXPECT_EQ(d->mSampleRate, 48000.0);  // ASan catches a description freed too early
  EXPECT_EQ(d->mChannelsPerFrame, 2u);
  cm_.CFRelease(f);
  EXPECT_EQ(cm_.CMAudioFormatDescriptionGetStreamBasicDescription(nullptr), nullptr);
}

TEST_F(CoreMediaStandIn, BadArgumentsGiveTheSystemsStatuses) {
  CMBlockBufferRef b16 = bloc(16);
  CMBlockBufferRef paresseux = bloc(16, 0);  // memory not assured
  CMFormatDescriptionRef f = format(stereo_48k);
  // A compressed format of variable size (linear PCM has a constant one).
  AudioStreamBasicDescription vbr{48000.0, 0x61616320, 0, 0, 1024, 0, 2, 0, 0};  // 'aac '

  CMFormatDescriptionRef fv = format(vbr);
  CMSampleBufferRef image = doublure::creer_paquet_image();
  CMFormatDescriptionRef video = cm_.CMSampleBufferGetFormatDescription(image);
  const CMTime zero = cm_.CMTimeMake(0, 48000);
  std::array<std::uint8_t, 32> tampon{};
  const CMBlockBufferCustomBlockSource version_inconnue{
      1, [](void*, std::size_t) -> void* { return nullptr; }, nullptr, nullptr};
  const CMBlockBufferCustomBlockSource sans_allocation{0, nullptr, nullptr, nullptr};
  void* const temoin = &tampon;  // what a failed creation must not leave in its output

  auto creer_bloc = [&](std::size_t longueur_bloc, const CMBlockBufferCustomBlockSource* source,
                        std::size_t decalage, std::size_t longueur, bool sortie = true) {
    auto* b = static_cast<CMBlockBufferRef>(temoin);
    OSStatus s =
        cm_.CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, longueur_bloc, nullptr, source,
                                               decalage, longueur, 1, sortie ? &b : nullptr);
    EXPECT_TRUE(!sortie || b == nullptr);
    return s;
  };
  auto creer_format = [&](const AudioStreamBasicDescription* d, std::size_t taille_disposition,
                          std::size_t taille_cookie, bool sortie = true) {
    auto f2 = static_cast<CMFormatDescriptionRef>(temoin);
    OSStatus s =
        cm_.CMAudioFormatDescriptionCreate(nullptr, d, taille_disposition, nullptr, taille_cookie,
                                           nullptr, nullptr, sortie ? &f2 : nullptr);
    EXPECT_TRUE(!sortie || f2 == nullptr);
    return s;
  };
  auto creer_paquet = [&](CMBlockBufferRef b, CMFormatDescriptionRef fd, CMItemCount n,
                          bool sortie = true) {
    auto p = static_cast<CMSampleBufferRef>(temoin);
    OSStatus s = cm_.CMAudioSampleBufferCreateReadyWithPacketDescriptions(
        nullptr, b, fd, n, zero, nullptr, sortie ? &p : nullptr);
    EXPECT_TRUE(!sortie || p == nullptr);
    return s;
  };

  struct Cas {
    const char* nom;
    std::function<OSStatus()> appel;
    OSStatus attendu;
  };
  const std::vector<Cas> cas{
      {"bloc sans sortie", [&] { return creer_bloc(16, nullptr, 0, 16, false); },
       kCMBlockBufferBadPointerParameterErr},
      {"bloc de longueur nulle", [&] { return creer_bloc(0, nullptr, 0, 0); },
       kCMBlockBufferBadLengthParameterErr},
      {"décalage hors du bloc", [&] { return creer_bloc(16, nullptr, 17, 0); },
       kCMBlockBufferBadOffsetParameterErr},
      {"données au-delà du bloc", [&] { return creer_bloc(16, nullptr, 8, 9); },
       kCMBlockBufferBadLengthParameterErr},
      {"source de version inconnue", [&] { return creer_bloc(16, &version_inconnue, 0, 16); },
       kCMBlockBufferBadCustomBlockSourceErr},
      {"source qui n'alloue pas", [&] { return creer_bloc(16, &sans_allocation, 0, 16); },
       kCMBlockBufferBadCustomBlockSourceErr},
      {"bloc impossible à allouer",
       [&] { return creer_bloc(std::size_t{1} << 40, nullptr, 0, 16); },
       kCMBlockBufferBlockAllocationFailedErr},
      {"copie de zéro octet",
       [&] { return cm_.CMBlockBufferCopyDataBytes(b16, 0, 0, tampon.data()); },
       kCMBlockBufferBadLengthParameterErr},
      {"copie au-delà des données",
       [&] { return cm_.CMBlockBufferCopyDataBytes(b16, 8, 9, tampon.data()); },
       kCMBlockBufferBadLengthParameterErr},
      {"copie depuis la fin",
       [&] { return cm_.CMBlockBufferCopyDataBytes(b16, 16, 1, tampon.data()); },
       kCMBlockBufferBadOffsetParameterErr},
      {"copie vers rien", [&] { return cm_.CMBlockBufferCopyDataBytes(b16, 0, 4, nullptr); },
       kCMBlockBufferBadPointerParameterErr},
      {"copie d'aucun bloc",
       [&] { return cm_.CMBlockBufferCopyDataBytes(nullptr, 0, 4, tampon.data()); },
       kCMBlockBufferBadPointerParameterErr},
      {"copie d'un bloc non alloué",
       [&] { return cm_.CMBlockBufferCopyDataBytes(paresseux, 0, 4, tampon.data()); },
       kCMBlockBufferUnallocatedBlockErr},
      {"remplacement dans un bloc non alloué",
       [&] { return cm_.CMBlockBufferReplaceDataBytes(tampon.data(), paresseux, 0, 4); },
       kCMBlockBufferUnallocatedBlockErr},
      {"remplacement au-delà des données",
       [&] { return cm_.CMBlockBufferReplaceDataBytes(tampon.data(), b16, 12, 5); },
       kCMBlockBufferBadLengthParameterErr},
      {"remplacement hors du bloc",
       [&] { return cm_.CMBlockBufferReplaceDataBytes(tampon.data(), b16, 17, 0); },
       kCMBlockBufferBadOffsetParameterErr},
      {"remplacement depuis rien",
       [&] { return cm_.CMBlockBufferReplaceDataBytes(nullptr, b16, 0, 4); },
       kCMBlockBufferBadPointerParameterErr},
      {"format sans description", [&] { return creer_format(nullptr, 0, 0); },
       kCMFormatDescriptionError_InvalidParameter},
      {"format sans sortie", [&] { return creer_format(&stereo_48k, 0, 0, false); },
       kCMFormatDescriptionError_InvalidParameter},
      {"disposition annoncée absente", [&] { return creer_format(&stereo_48k, 8, 0); },
       kCMFormatDescriptionError_InvalidParameter},
      {"cookie annoncé absent", [&] { return creer_format(&stereo_48k, 0, 4); },
       kCMFormatDescriptionError_InvalidParameter},
      {"paquet sans bloc", [&] { return creer_paquet(nullptr, f, 2); },
       kCMSampleBufferError_RequiredParameterMissing},
      {"paquet sans format", [&] { return creer_paquet(b16, nullptr, 2); },
       kCMSampleBufferError_RequiredParameterMissing},
      {"paquet sans sortie", [&] { return creer_paquet(b16, f, 2, false); },
       kCMSampleBufferError_RequiredParameterMissing},
      {"paquet sans échantillon", [&] { return creer_paquet(b16, f, 0); },
       kCMSampleBufferError_RequiredParameterMissing},
      {"données trop courtes pour le compte", [&] { return creer_paquet(b16, f, 3); },
       kCMSampleBufferError_RequiredParameterMissing},
      {"débit variable sans descriptions", [&] { return creer_paquet(b16, fv, 1); },
       kCMSampleBufferError_RequiredParameterMissing},
      {"format qui n'est pas du son", [&] { return creer_paquet(b16, video, 1); },
       kCMSampleBufferError_InvalidMediaTypeForOperation},
  };
  for (const Cas& c : cas) EXPECT_EQ(c.appel(), c.attendu) << c.nom;

  // The boundary cases next to them succeed.
  EXPECT_EQ(cm_.CMBlockBufferCopyDataBytes(b16, 15, 1, tampon.data()), 0);
  EXPECT_EQ(cm_.CMBlockBufferReplaceDataBytes(tampon.data(), b16, 16, 0), 0);
  CMSampleBufferRef deux = nullptr;
  EXPECT_EQ(cm_.CMAudioSampleBufferCreateReadyWithPacketDescriptions(nullptr, b16, f, 2, zero,
                                                                     nullptr, &deux),
            0);
  EXPECT_EQ(vivants(2), 2);  // that one and the screen frame: no failure left an object behind
  EXPECT_EQ(vivants(0), 2);
  EXPECT_EQ(vivants(1), 3);

  cm_.CFRelease(deux);
  cm_.CFRelease(image);
  for (CFTypeRef o : {CFTypeRef(b16), CFTypeRef(paresseux), CFTypeRef(f), CFTypeRef(fv)})
    cm_.CFRelease(o);
}

TEST_F(CoreMediaStandIn, BlockMemory) {
  // Without "allocate now", the memory comes when assured.
  CMBlockBufferRef b = bloc(8, 0);
  std::array<std::uint8_t, 8> lu{};
  EXPECT_EQ(cm_.CMBlockBufferCopyDataBytes(b, 0, 8, lu.data()), kCMBlockBufferUnallocatedBlockErr);
  ASSERT_EQ(plus_.CMBlockBufferAssureBlockMemory(b), 0);
  const std::array<std::uint8_t, 8> ecrit{9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_EQ(cm_.CMBlockBufferReplaceDataBytes(ecrit.data(), b, 0, 8), 0);
  ASSERT_EQ(cm_.CMBlockBufferCopyDataBytes(b, 0, 8, lu.data()), 0);
  EXPECT_EQ(lu, ecrit);
  cm_.CFRelease(b);

  // A caller's block with the default allocator belongs to the buffer (LSan sees a leak
  // otherwise); with kCFAllocatorNull it stays the caller's (ASan sees a bad free otherwise).
  auto* donne = static_cast<std::uint8_t*>(std::malloc(12));
  std::memcpy(donne, "0123456789ab", 12);
  ASSERT_EQ(
      cm_.CMBlockBufferCreateWithMemoryBlock(nullptr, donne, 12, nullptr, nullptr, 2, 8, 0, &b), 0);
  EXPECT_EQ(cm_.CMBlockBufferGetDataLength(b), 8u);
  ASSERT_EQ(cm_.CMBlockBufferCopyDataBytes(b, 0, 8, lu.data()), 0);
  EXPECT_EQ(0, std::memcmp(lu.data(), "23456789", 8));
  cm_.CFRelease(b);

  std::array<std::uint8_t, 4> pile{1, 2, 3, 4};
  ASSERT_EQ(cm_.CMBlockBufferCreateWithMemoryBlock(nullptr, pile.data(), 4, kCFAllocatorNull,
                                                   nullptr, 0, 4, 0, &b),
            0);
  cm_.CFRelease(b);
  EXPECT_EQ(pile[3], 4);

  // A custom source allocates the block now and frees that same block at the end.
  struct Suivi {
    int allocations = 0, liberations = 0;
    void* bloc = nullptr;
    std::size_t taille = 0, taille_liberee = 0;
  } suivi;
  const CMBlockBufferCustomBlockSource source{0,
                                              [](void* s, std::size_t t) -> void* {
                                                auto* su = static_cast<Suivi*>(s);
                                                ++su->allocations;
                                                su->taille = t;
                                                return su->bloc = std::malloc(t);
                                              },
                                              [](void* s, void* m, std::size_t t) {
                                                auto* su = static_cast<Suivi*>(s);
                                                ++su->liberations;
                                                su->taille_liberee = t;
                                                EXPECT_EQ(m, su->bloc);
                                                std::free(m);
                                              },
                                              &suivi};
  ASSERT_EQ(
      cm_.CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, 24, nullptr, &source, 0, 24, 1, &b),
      0);
  EXPECT_EQ(suivi.allocations, 1);
  EXPECT_EQ(suivi.taille, 24u);
  cm_.CFRelease(b);
  EXPECT_EQ(suivi.liberations, 1);
  EXPECT_EQ(suivi.taille_liberee, 24u);
}

// The self-check's chain as the binding writes it: each call only while every status is 0.
OSStatus chaine(const capture_mac::macos::ModulesCoreMedia& cm, CMSampleBufferRef* paquet) {
  const std::array<float, 4> signal{-0.5f, -1.0f / 6, 1.0f / 6, 0.5f};
  const std::size_t L = sizeof signal;
  const AudioStreamBasicDescription d{16000.0, lpcm, 9, 4, 1, 4, 1, 32, 0};
  CMBlockBufferRef b = nullptr;
  CMFormatDescriptionRef f = nullptr;
  OSStatus s =
      cm.CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, L, nullptr, nullptr, 0, L, 1, &b);
  if (s == 0) s = cm.CMBlockBufferReplaceDataBytes(signal.data(), b, 0, L);
  if (s == 0)
    s = cm.CMAudioFormatDescriptionCreate(nullptr, &d, 0, nullptr, 0, nullptr, nullptr, &f);
  if (s == 0)
    s = cm.CMAudioSampleBufferCreateReadyWithPacketDescriptions(
        nullptr, b, f, 4, cm.CMTimeMake(0, 16000), nullptr, paquet);
  if (b) cm.CFRelease(b);
  if (f) cm.CFRelease(f);
  return s;
}

TEST_F(CoreMediaStandIn, ScriptedFailuresAndCountedCalls) {
  EXPECT_EQ(doublure_coremedia_echouer("CMTimeMake", 1, -1), -1);  // gives no status
  EXPECT_EQ(doublure_coremedia_echouer("CMInconnu", 1, -1), -1);
  EXPECT_EQ(doublure_coremedia_appels("CMInconnu"), -1);

  struct Cas {
    const char* fonction;
    std::array<long, 4> appels;  // create block, replace, create format, create packet
  };
  const Cas cas[] = {
      {"CMBlockBufferCreateWithMemoryBlock", {1, 0, 0, 0}},
      {"CMBlockBufferReplaceDataBytes", {1, 1, 0, 0}},
      {"CMAudioFormatDescriptionCreate", {1, 1, 1, 0}},
      {"CMAudioSampleBufferCreateReadyWithPacketDescriptions", {1, 1, 1, 1}},
  };
  const char* noms[] = {"CMBlockBufferCreateWithMemoryBlock", "CMBlockBufferReplaceDataBytes",
                        "CMAudioFormatDescriptionCreate",
                        "CMAudioSampleBufferCreateReadyWithPacketDescriptions"};
  for (const Cas& c : cas) {
    doublure_systeme_reinitialiser();
    ASSERT_EQ(doublure_coremedia_echouer(c.fonction, 2, -12700), 0);
    for (int essai = 0; essai < 2; ++essai) {
      CMSampleBufferRef p = nullptr;
      EXPECT_EQ(chaine(cm_, &p), -12700) << c.fonction;
      EXPECT_EQ(p, nullptr);
    }
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(doublure_coremedia_appels(noms[i]), 2 * c.appels[i]) << c.fonction;
    // The third time the scripted failures are used up.
    CMSampleBufferRef p = nullptr;
    EXPECT_EQ(chaine(cm_, &p), 0) << c.fonction;
    ASSERT_NE(p, nullptr);
    cm_.CFRelease(p);
  }

  // A scripted copy failure, for the reception path; reset clears what is left of it.
  CMBlockBufferRef b = bloc(4);
  std::array<std::uint8_t, 4> lu{};
  ASSERT_EQ(doublure_coremedia_echouer("CMBlockBufferCopyDataBytes", 5, -12345), 0);
  EXPECT_EQ(cm_.CMBlockBufferCopyDataBytes(b, 0, 4, lu.data()), -12345);
  const long avant = doublure_coremedia_appels(nullptr);
  doublure_systeme_reinitialiser();
  EXPECT_EQ(doublure_coremedia_appels(nullptr), 0);
  EXPECT_LT(0, avant);
  EXPECT_EQ(cm_.CMBlockBufferCopyDataBytes(b, 0, 4, lu.data()), 0);
  cm_.CFRelease(b);
  EXPECT_EQ(doublure_coremedia_appels("CFRelease"), 1);
  EXPECT_EQ(doublure_coremedia_appels(nullptr), 1);  // CFRelease is not CoreMedia's
}

// ---- Packets that the stream delivers

using doublure::TypeEchantillon;

int taille_de(TypeEchantillon t) {
  return t == TypeEchantillon::f64 ? 8 : t == TypeEchantillon::i16 ? 2 : 4;
}

std::uint64_t lire_le(const std::uint8_t* o, int taille) {
  std::uint64_t v = 0;
  for (int i = taille - 1; i >= 0; --i) v = (v << 8) | o[i];
  return v;
}

// The sample's expected bits; the test values are exact in every type.
std::uint64_t bits_attendus(float x, TypeEchantillon t) {
  switch (t) {
    case TypeEchantillon::f32:
      return std::bit_cast<std::uint32_t>(x);
    case TypeEchantillon::f64:
      return std::bit_cast<std::uint64_t>(static_cast<double>(x));
    case TypeEchantillon::i16:
      return static_cast<std::uint16_t>(static_cast<std::int16_t>(x * 32768.0));
    case TypeEchantillon::i32:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(x * 2147483648.0));
  }
  return 0;
}

std::vector<std::uint8_t> contenu(const capture_mac::macos::ModulesCoreMedia& cm,
                                  CMSampleBufferRef p) {
  CMBlockBufferRef b = cm.CMSampleBufferGetDataBuffer(p);
  std::vector<std::uint8_t> o(cm.CMBlockBufferGetDataLength(b));
  if (!o.empty()) {
    EXPECT_EQ(cm.CMBlockBufferCopyDataBytes(b, 0, o.size(), o.data()), 0);
  }
  return o;
}

TEST_F(CoreMediaStandIn, PacketsDeliveredInEachFormat) {
  constexpr long trames = 5;
  const long appels_avant = doublure_coremedia_appels(nullptr);
  for (TypeEchantillon type :
       {TypeEchantillon::f32, TypeEchantillon::f64, TypeEchantillon::i16, TypeEchantillon::i32}) {
    for (bool entrelace : {true, false}) {
      for (int canaux = 1; canaux <= 8; ++canaux) {
        SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(type) << ", entrelacé "
                                          << entrelace << ", canaux " << canaux);
        std::vector<float> signal(trames * canaux);
        for (long t = 0; t < trames; ++t)
          for (int v = 0; v < canaux; ++v)
            signal[t * canaux + v] = static_cast<float>(t * 8 + v - 20) / 64.0f;
        CMSampleBufferRef p =
            doublure::creer_paquet_audio({44100.0, canaux, entrelace, type}, signal.data(), trames);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(cm_.CMSampleBufferGetNumSamples(p), trames);

        const int taille = taille_de(type);
        const auto octets = contenu(cm_, p);
        ASSERT_EQ(octets.size(), static_cast<std::size_t>(trames * canaux * taille));
        for (long t = 0; t < trames; ++t) {
          for (int v = 0; v < canaux; ++v) {
            const long place = entrelace ? t * canaux + v : v * trames + t;
            EXPECT_EQ(lire_le(&octets[place * taille], taille),
                      bits_attendus(signal[t * canaux + v], type))
                << "trame " << t << ", canal " << v;
          }
        }

        const AudioStreamBasicDescription* d =
            cm_.CMAudioFormatDescriptionGetStreamBasicDescription(
                cm_.CMSampleBufferGetFormatDescription(p));
        ASSERT_NE(d, nullptr);
        const bool flottant = type == TypeEchantillon::f32 || type == TypeEchantillon::f64;
        const std::uint32_t par_trame =
            static_cast<std::uint32_t>(taille * (entrelace ? canaux : 1));
        EXPECT_EQ(d->mSampleRate, 44100.0);
        EXPECT_EQ(d->mFormatID, lpcm);
        EXPECT_EQ(d->mFormatFlags, (flottant ? 1u : 4u) | 8u | (entrelace ? 0u : 32u));
        EXPECT_EQ(d->mBytesPerPacket, par_trame);
        EXPECT_EQ(d->mFramesPerPacket, 1u);
        EXPECT_EQ(d->mBytesPerFrame, par_trame);
        EXPECT_EQ(d->mChannelsPerFrame, static_cast<std::uint32_t>(canaux));
        EXPECT_EQ(d->mBitsPerChannel, static_cast<std::uint32_t>(8 * taille));
        EXPECT_EQ(d->mReserved, 0u);
        cm_.CFRelease(p);
      }
    }
  }
  // The calls made here to read them back, and none by the stand-in itself.
  EXPECT_EQ(doublure_coremedia_appels("CMBlockBufferCreateWithMemoryBlock"), 0);
  EXPECT_EQ(doublure_coremedia_appels("CMAudioFormatDescriptionCreate"), 0);
  EXPECT_LT(appels_avant, doublure_coremedia_appels(nullptr));
}

TEST_F(CoreMediaStandIn, IntegerConversionAtTheBounds) {
  struct Cas {
    float x;
    std::int16_t i16;
    std::int32_t i32;
  };
  const Cas cas[] = {
      {1.0f, 32767, 2147483647},  // full scale clamps
      {-1.0f, -32768, std::numeric_limits<std::int32_t>::min()},
      {1.5f, 32767, 2147483647},
      {-1.5f, -32768, std::numeric_limits<std::int32_t>::min()},
      {0.5f, 16384, 1073741824},
      {3.0f / 65536, 2, 98304},       // 1.5 steps of 16 bits: to even
      {1.0f / 65536, 0, 32768},       // 0.5 step: to even
      {std::ldexp(3.0f, -32), 0, 2},  // 1.5 steps of 32 bits
      {std::ldexp(1.0f, -32), 0, 0},  // 0.5 step
      {std::numeric_limits<float>::quiet_NaN(), 0, 0},
  };
  std::vector<float> signal;
  for (const Cas& c : cas) signal.push_back(c.x);
  const long n = static_cast<long>(signal.size());
  CMSampleBufferRef p16 =
      doublure::creer_paquet_audio({16000, 1, true, TypeEchantillon::i16}, signal.data(), n);
  CMSampleBufferRef p32 =
      doublure::creer_paquet_audio({16000, 1, true, TypeEchantillon::i32}, signal.data(), n);
  const auto o16 = contenu(cm_, p16);
  const auto o32 = contenu(cm_, p32);
  ASSERT_EQ(o16.size(), 2 * signal.size());
  ASSERT_EQ(o32.size(), 4 * signal.size());
  for (long i = 0; i < n; ++i) {
    EXPECT_EQ(static_cast<std::int16_t>(lire_le(&o16[2 * i], 2)), cas[i].i16)
        << "valeur " << cas[i].x;
    EXPECT_EQ(static_cast<std::int32_t>(lire_le(&o32[4 * i], 4)), cas[i].i32)
        << "valeur " << cas[i].x;
  }
  cm_.CFRelease(p16);
  cm_.CFRelease(p32);
}

TEST_F(CoreMediaStandIn, PacketsWithoutSoundAndRawPackets) {
  CMSampleBufferRef image = doublure::creer_paquet_image();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(cm_.CMSampleBufferGetNumSamples(image), 1);
  EXPECT_EQ(cm_.CMSampleBufferGetDataBuffer(image), nullptr);
  CMFormatDescriptionRef f = cm_.CMSampleBufferGetFormatDescription(image);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(plus_.CMFormatDescriptionGetMediaType(f), 0x76696465u);  // 'vide'
  EXPECT_EQ(cm_.CMAudioFormatDescriptionGetStreamBasicDescription(f), nullptr);
  cm_.CFRelease(image);

  CMSampleBufferRef vide =
      doublure::creer_paquet_audio({48000, 2, false, TypeEchantillon::f32}, nullptr, 0);
  ASSERT_NE(vide, nullptr);
  EXPECT_EQ(cm_.CMSampleBufferGetNumSamples(vide), 0);
  ASSERT_NE(cm_.CMSampleBufferGetDataBuffer(vide), nullptr);
  EXPECT_EQ(cm_.CMBlockBufferGetDataLength(cm_.CMSampleBufferGetDataBuffer(vide)), 0u);
  cm_.CFRelease(vide);

  EXPECT_EQ(doublure::creer_paquet_audio({48000, 0, true, TypeEchantillon::f32}, nullptr, 0),
            nullptr);
  EXPECT_EQ(doublure::creer_paquet_audio({48000, 1, true, TypeEchantillon::f32}, nullptr, 3),
            nullptr);
  EXPECT_EQ(doublure::creer_paquet_audio({48000, 1, true, TypeEchantillon::f32}, nullptr, -1),
            nullptr);

  // A packet that claims more frames than its bytes hold, as no creation call allows.
  const doublure::AudioStreamBasicDescription d24{48000.0, lpcm, 8, 3, 1, 3, 1, 24, 0};
  const std::array<std::uint8_t, 6> octets{1, 2, 3, 4, 5, 6};
  CMSampleBufferRef brut = doublure::creer_paquet_brut(&d24, octets.data(), octets.size(), 10);
  EXPECT_EQ(cm_.CMSampleBufferGetNumSamples(brut), 10);
  const auto lu = contenu(cm_, brut);
  EXPECT_TRUE(std::equal(lu.begin(), lu.end(), octets.begin(), octets.end()));
  const AudioStreamBasicDescription* d = cm_.CMAudioFormatDescriptionGetStreamBasicDescription(
      cm_.CMSampleBufferGetFormatDescription(brut));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->mBitsPerChannel, 24u);
  cm_.CFRelease(brut);
  CMSampleBufferRef sans_format =
      doublure::creer_paquet_brut(nullptr, octets.data(), octets.size(), 2);
  EXPECT_EQ(cm_.CMSampleBufferGetFormatDescription(sans_format), nullptr);
  doublure::liberer_cf(sans_format);
  EXPECT_EQ(doublure_coremedia_appels("CFRelease"), 3);  // the stand-in's own release is not one
}

TEST_F(CoreMediaStandIn, ReferencesTakenAndGivenBackFromSeveralThreads) {
  const float un = 0.25f;
  CMSampleBufferRef p =
      doublure::creer_paquet_audio({16000, 1, true, TypeEchantillon::f32}, &un, 1);
  std::vector<std::thread> fils;
  for (int i = 0; i < 4; ++i) {
    fils.emplace_back([&] {
      for (int k = 0; k < 5000; ++k) {
        cm_.CFRetain(p);
        cm_.CFRelease(p);
      }
    });
  }
  for (auto& f : fils) f.join();
  EXPECT_EQ(plus_.CFGetRetainCount(p), 1);
  EXPECT_EQ(vivants(2), 1);
  cm_.CFRelease(p);
  EXPECT_EQ(vivants(2), 0);
}

// CoreMedia takes only a stream description that holds together, as the platform does; the
// binding's own descriptions are proven against this in its self-check tests.
TEST_F(CoreMediaStandIn, AnInconsistentDescriptionIsRefused) {
  struct Cas {
    const char* nom;
    void (*changer)(AudioStreamBasicDescription&);
  };
  const Cas cas[] = {
      {"taux nul", [](AudioStreamBasicDescription& d) { d.mSampleRate = 0; }},
      {"taux négatif", [](AudioStreamBasicDescription& d) { d.mSampleRate = -48000; }},
      {"taux non défini", [](AudioStreamBasicDescription& d) { d.mSampleRate = std::nan(""); }},
      {"deux trames par paquet", [](AudioStreamBasicDescription& d) { d.mFramesPerPacket = 2; }},
      {"octets par paquet autres que par trame",
       [](AudioStreamBasicDescription& d) { d.mBytesPerPacket = 16; }},
      {"octets par trame d'une seule voie, entrelacé",
       [](AudioStreamBasicDescription& d) { d.mBytesPerFrame = d.mBytesPerPacket = 4; }},
      {"octets par trame de deux voies, voies séparées",
       [](AudioStreamBasicDescription& d) { d.mFormatFlags |= 32; }},
      {"bits par voie autres que les octets, compact",
       [](AudioStreamBasicDescription& d) { d.mBitsPerChannel = 16; }},
      {"aucune voie", [](AudioStreamBasicDescription& d) { d.mChannelsPerFrame = 0; }},
      {"aucun bit", [](AudioStreamBasicDescription& d) { d.mBitsPerChannel = 0; }},
  };
  const long avant = doublure_vivants(nullptr);
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    AudioStreamBasicDescription d = stereo_48k;
    c.changer(d);
    CMFormatDescriptionRef f = nullptr;
    EXPECT_EQ(cm_.CMAudioFormatDescriptionCreate(nullptr, &d, 0, nullptr, 0, nullptr, nullptr, &f),
              kCMFormatDescriptionError_InvalidParameter);
    EXPECT_EQ(f, nullptr);
  }
  EXPECT_EQ(doublure_vivants(nullptr), avant);

  // The coherent neighbours are taken: one channel after another, and 24-bit samples in 32-bit
  // slots (not packed).
  AudioStreamBasicDescription separees = stereo_48k;
  separees.mFormatFlags |= 32;
  separees.mBytesPerFrame = separees.mBytesPerPacket = 4;
  AudioStreamBasicDescription alignes{48000.0, lpcm, 4, 8, 1, 8, 2, 24, 0};
  for (const AudioStreamBasicDescription& d : {separees, alignes}) {
    CMFormatDescriptionRef f = nullptr;
    EXPECT_EQ(cm_.CMAudioFormatDescriptionCreate(nullptr, &d, 0, nullptr, 0, nullptr, nullptr, &f),
              0);
    if (f) cm_.CFRelease(f);
  }

  // A description that no creation call would take (made by hand) makes no sample buffer.
  const doublure::AudioStreamBasicDescription deux_trames{48000.0, lpcm, 9, 8, 2, 8, 2, 32, 0};
  const std::array<std::uint8_t, 16> octets{};
  CMSampleBufferRef brut = doublure::creer_paquet_brut(&deux_trames, octets.data(), 16, 2);
  CMSampleBufferRef p = nullptr;
  EXPECT_EQ(
      cm_.CMAudioSampleBufferCreateReadyWithPacketDescriptions(
          nullptr, cm_.CMSampleBufferGetDataBuffer(brut),
          cm_.CMSampleBufferGetFormatDescription(brut), 2, cm_.CMTimeMake(0, 48000), nullptr, &p),
      kCMSampleBufferError_InvalidMediaFormat);
  EXPECT_EQ(p, nullptr);
  doublure::liberer_cf(brut);
}

}  // namespace
