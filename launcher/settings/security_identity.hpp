// The certificate identity list of the Security page: for every computer of the list, what
// decides that the machine reached is the one meant (the pinned certificate, the directory's
// name, the company) or that nothing has been pinned yet. It only shows: approving or replacing
// a certificate happens where the address is probed, on the Computers page.
#pragma once

#include <vector>

#include "launcher/settings/rows.hpp"

namespace qz_launcher::host_view {

// The view's title, then a scroll area with one card per row, in list order.
void draw_security(const std::vector<qz_stream::launcher::Row>& rows);

}  // namespace qz_launcher::host_view
