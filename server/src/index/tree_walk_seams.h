#pragma once
// Test seam of the working-tree walk: a hook asked before each folder is
// opened, with the folder's path in the record form ("" for the root), that
// may make the opening fail with an errno value of its choosing. Root opens
// every folder whatever its permission bits, so tests of a folder that cannot
// be read (permission, descriptors used up) inject the failure here.
// Process-wide; nullptr (the default) opens every folder as asked.
#include <string_view>

namespace qm::index::scan::seams {

// Gives 0 to open the folder, or the errno value the opening fails with.
using OpenFolderHook = int (*)(std::string_view text_path);
void set_open_folder_hook(OpenFolderHook hook);

}  // namespace qm::index::scan::seams
