/*
 * Keeps the single picture cache in a function-local static and derives the skin folder from the
 * executable's path. The directory must be set before a picture is first requested: the result is
 * stored under the bare name, so a later change of directory does not reload it.
 */
#include "shell/skin_image_cache.h"

#include "shell/app_files.h"

namespace {
std::unique_ptr<CSkinImageCache> &instance() {
  static std::unique_ptr<CSkinImageCache> cache;
  return cache;
}
}  // namespace

CSkinImageCache *CSkinImageCache::Instance() { return instance().get(); }

CSkinImageCache *CSkinImageCache::Create() {
  if (!instance()) instance().reset(new CSkinImageCache());
  return instance().get();
}

void CSkinImageCache::Destroy() { instance().reset(); }

const QImage *CSkinImageCache::GetImage(const std::string &name) {
  auto found = images_.find(name);
  if (found != images_.end()) return found->second.get();
  auto image = std::make_unique<QImage>(QString::fromStdString(skin_dir_ + name));
  return images_.emplace(name, std::move(image)).first->second.get();
}

std::string skin_directory_of(const std::string &exe_path) {
  const size_t slash = exe_path.rfind('/');
  // "/opt/app/run" passes "/opt/app" on; a bare "run" passes ".".
  return app_files_dir(slash == std::string::npos ? std::string(".") : exe_path.substr(0, slash)) + "/Skins/Default/";
}
