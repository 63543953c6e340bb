#pragma once
// The ref a branch view compares with: a local branch's upstream when the
// branch only lags behind it or is level with it (the upstream then holds all
// the branch has, and is what others see), otherwise the branch itself. Never
// fails: any trouble finding or checking the upstream gives the name back.
// Stateless; runs on blocking jobs.
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::git {

std::string comparison_ref(const std::filesystem::path& dir, std::string_view name);

}  // namespace qm::git
