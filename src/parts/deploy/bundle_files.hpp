#pragma once
// The file steps that the bundle swap and the settling of what it left share.
#include <string>

namespace tarquen::parts::deploy::bundle::files {

// Removes the tree at `path`; a failure is logged, what could not go stays.
void remove_tree(const std::string& path);
// A rename is durable only once the directory that holds the names is on the disk. Logs a failure.
void flush_directory(const std::string& path);
bool something_at(const std::string& path);

// What a leftover aside directory finds at the program directory's name.
enum class Place { Missing, Empty, Taken };
// Taken whenever it cannot tell: an aside directory is then kept, which never costs anyone a file.
Place place_of(const std::string& directory);

}  // namespace tarquen::parts::deploy::bundle::files
