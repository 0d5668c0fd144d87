/*
 * Keeps one process-wide map from keys to raw pointers, and register, unregister and lookup each
 * hold its mutex. The map does not own the objects, so an owner must unregister before it is
 * destroyed.
 */
#include "storage/smss_owner.h"

#include <mutex>
#include <new>
#include <unordered_map>

namespace {

struct registry {
  std::mutex lock;
  std::unordered_map<uint32_t, void *> owners;
  uint32_t next_key = 1;
};

registry &owners() {
  static registry r;
  return r;
}

}  // namespace

uint32_t smss_owner_register(void *owner) {
  if (owner == nullptr) return 0;
  registry &r = owners();
  std::lock_guard<std::mutex> hold(r.lock);
  // Once the counter wraps it can yield 0 or a key still in use, so the loop below draws again.
  uint32_t key = r.next_key++;
  while (key == 0 || r.owners.count(key) != 0) key = r.next_key++;
  try {
    r.owners.emplace(key, owner);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  return key;
}

void smss_owner_unregister(uint32_t key) {
  registry &r = owners();
  std::lock_guard<std::mutex> hold(r.lock);
  r.owners.erase(key);
}

void *smss_owner_of(const smss_ctrl *ctrl) {
  if (ctrl == nullptr || ctrl->user_data == 0) return nullptr;
  registry &r = owners();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.owners.find(ctrl->user_data);
  return it != r.owners.end() ? it->second : nullptr;
}
