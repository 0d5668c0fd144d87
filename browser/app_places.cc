/*
 * Builds the program's data and cache paths by adding its name to the user's generic folders.
 */
#include "browser/app_places.h"

#include <QStandardPaths>

QString app_data_dir() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + '/' + QLatin1String(kAppName);
}

QString app_cache_dir() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + '/' + QLatin1String(kAppName);
}
