/*
 * Keeps the library's lists of stream ciphers, block ciphers, chaining modes and hashes, and looks
 * entries up by ProgId without regard to ASCII case. The constructor seeds the lists with one
 * default each, two for chaining modes. Each Register call appends and then tells every registered
 * watcher through Changed, and destruction tells them the library is going. Both notifications
 * walk a copy of the watcher list, so a watcher may deregister itself while it is being told.
 */
#include <algorithm>

#include "codec/block_adapter.h"
#include "codec/codec.h"

namespace oskadi::codec {

namespace {

// Only A to Z are folded, so "AES" matches "aes", but bytes outside that range must match exactly.
bool SameId(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

template <class T>
std::shared_ptr<T> Find(const std::vector<std::shared_ptr<T>>& list, std::string_view id) {
  // Returns the first match in registration order, so a later registration whose ProgId is already
  // present is never found by lookup.
  for (const auto& a : list)
    if (SameId(a->ProgId(), id)) return a;
  return nullptr;
}

}  // namespace


TCryptographicLibrary::TCryptographicLibrary() {
  stream_ciphers_.push_back(std::make_shared<TStreamToBlock_Adapter>());
  block_ciphers_.push_back(std::make_shared<TAES>(256));
  chain_modes_.push_back(std::make_shared<TCBC>());
  chain_modes_.push_back(std::make_shared<TCFB_8Bit>());
  hashes_.push_back(std::make_shared<TSHA1>());
}

TCryptographicLibrary::~TCryptographicLibrary() {
  const auto watchers = watchers_;  // a watcher may deregister while told
  for (auto* w : watchers) w->CryptoLibraryDestroyed(*this);
}

std::shared_ptr<TStreamCipher> TCryptographicLibrary::FindStreamCipher(std::string_view ProgId) const {
  return Find(stream_ciphers_, ProgId);
}
std::shared_ptr<TBlockCipher> TCryptographicLibrary::FindBlockCipher(std::string_view ProgId) const {
  return Find(block_ciphers_, ProgId);
}
std::shared_ptr<TChainMode> TCryptographicLibrary::FindChainMode(std::string_view ProgId) const {
  return Find(chain_modes_, ProgId);
}
std::shared_ptr<THashAlgorithm> TCryptographicLibrary::FindHash(std::string_view ProgId) const {
  return Find(hashes_, ProgId);
}

void TCryptographicLibrary::RegisterStreamCipher(std::shared_ptr<TStreamCipher> algorithm) {
  stream_ciphers_.push_back(std::move(algorithm));
  Changed();
}
void TCryptographicLibrary::RegisterBlockCipher(std::shared_ptr<TBlockCipher> algorithm) {
  block_ciphers_.push_back(std::move(algorithm));
  Changed();
}
void TCryptographicLibrary::RegisterChainMode(std::shared_ptr<TChainMode> algorithm) {
  chain_modes_.push_back(std::move(algorithm));
  Changed();
}
void TCryptographicLibrary::RegisterHash(std::shared_ptr<THashAlgorithm> algorithm) {
  hashes_.push_back(std::move(algorithm));
  Changed();
}

void TCryptographicLibrary::RegisterWatcher(ICryptoLibraryWatcher* watcher) {
  // Null and already-registered pointers are ignored, so a watcher hears each change at most once.
  if (watcher && std::find(watchers_.begin(), watchers_.end(), watcher) == watchers_.end())
    watchers_.push_back(watcher);
}

void TCryptographicLibrary::DeregisterWatcher(ICryptoLibraryWatcher* watcher) {
  // Removes every occurrence, and does nothing for a watcher that was never registered.
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
}

void TCryptographicLibrary::Changed() {
  const auto watchers = watchers_;
  for (auto* w : watchers) w->CryptoLibraryChanged(*this);
}

}  // namespace oskadi::codec
