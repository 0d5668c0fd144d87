// The process's skin pictures by file name, loaded on first request from
// the skin directory and kept until the cache is destroyed. A picture that
// fails to load stays cached as a null image (it draws nothing).
#ifndef SHELL_SKIN_IMAGE_CACHE_H
#define SHELL_SKIN_IMAGE_CACHE_H

#include <QImage>
#include <map>
#include <memory>
#include <string>

class CSkinImageCache {
 public:
  // The process's cache; null before Create and after Destroy.
  static CSkinImageCache *Instance();
  static CSkinImageCache *Create();
  static void Destroy();

  // dir ends with '/'.
  void SetSkinDirectory(const std::string &dir) { skin_dir_ = dir; }
  const std::string &SkinDirectory() const { return skin_dir_; }

  // The picture `name` (relative to the skin directory); the same object on
  // every request.
  const QImage *GetImage(const std::string &name);

 private:
  std::string skin_dir_;
  std::map<std::string, std::unique_ptr<QImage>> images_;
};

// The skin directory of an executable: "Skins/Default/" in its files'
// folder (shell/app_files.h).
std::string skin_directory_of(const std::string &exe_path);

#endif  // SHELL_SKIN_IMAGE_CACHE_H
