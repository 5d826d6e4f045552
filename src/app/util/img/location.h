// Removing where a photo was taken from its metadata, before it is shared.
#pragma once

#include <string>

#include "app/util/error.h"

namespace img {

/// Removes, in place, the EXIF GPS directory (and the pointer to it) and
/// every XMP GPS property (exif:GPS...) of the JPEG or PNG file at `path`;
/// everything else in the metadata and the image data stay as they are.
/// Sets *removed (when not null) to whether there was anything to remove; a
/// file without location data is left untouched. The file is rewritten by
/// the metadata library: call it on a file of the service's own, never on
/// the user's.
[[nodiscard]] util::Error StripLocation(const std::string& path, bool* removed = nullptr);

/// Whether the file at `path` holds any EXIF GPS tag or XMP GPS property.
[[nodiscard]] util::Error HasLocation(const std::string& path, bool* has);

}  // namespace img
