// SPDX-License-Identifier: MPL-2.0
#include "force-hash-check-list.h"

#include "black-list-v2.h"

ForceHashCheckListCpp::ForceHashCheckListCpp()
{
    force_hash_check_list_init(&m_list);
}

ForceHashCheckListCpp::~ForceHashCheckListCpp()
{
    force_hash_check_list_destroy(&m_list);
}

// Reading under the mutex keeps Test from looking at the list while Load replaces it; the result
// is whatever force_hash_check_list_read returns.
int ForceHashCheckListCpp::Load(const ustring &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return force_hash_check_list_read(&m_list, path);
}

// Gives -1 for an empty name, otherwise 1 when the name's extension is in the File section's
// force_hash_ext list, else 0.
int ForceHashCheckListCpp::Test(const ustring &name)
{
    if (name.empty()) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return filter_extension_listed(&m_list.File.force_hash_ext, name.c_str_utf8()) ? 1 : 0;
}
