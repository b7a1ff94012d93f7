// The welcome screen's texts in English, Korean and Japanese, and the summaries of the review
// drafts. The documents are this project's own review drafts: they have no legal effect.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace qz_launcher::first_run_copy {

struct Section {
  std::string_view heading, body;
};

struct Copy {
  std::array<std::string_view, 19> text;
  // Documents 0 EULA (2 sections), 1 Privacy Policy (5), 2 marketing (2), 3 DPA (3).
  std::array<std::vector<Section>, 4> summaries;
  // The full texts, by document; marketing has none of its own and holds the Privacy Policy's.
  std::array<std::string_view, 4> full;
};

const Copy& en();
const Copy& ko();
const Copy& ja();
// The table of the resolved display language.
const Copy& current();

}  // namespace qz_launcher::first_run_copy
