// The client's own folders, named after the program, in the user's XDG
// folders: settings ($XDG_CONFIG_HOME/orvale/orvale.conf, through QSettings
// with the names below), data ($XDG_DATA_HOME/orvale/: the browser profile,
// the page files) and cache ($XDG_CACHE_HOME/orvale/: the browser's cache,
// previews). Never the current directory, which holds the start pages.
#ifndef BROWSER_APP_PLACES_H
#define BROWSER_APP_PLACES_H

#include <QString>

// The Qt organisation and application names: both the program's.
constexpr const char *kAppOrganization = "orvale";
constexpr const char *kAppName = "orvale";

// $XDG_DATA_HOME/orvale and $XDG_CACHE_HOME/orvale (not made here).
QString app_data_dir();
QString app_cache_dir();

#endif  // BROWSER_APP_PLACES_H
