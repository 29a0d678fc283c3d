// SPDX-License-Identifier: MPL-2.0
#include "white-list.h"

#include "black-list-v2.h"

WhiteListCpp::WhiteListCpp()
{
    white_list_init(&m_list);
}

WhiteListCpp::~WhiteListCpp()
{
    white_list_destroy(&m_list);
}

int WhiteListCpp::Load(const ustring &path)
{
    // Loading and testing share one lock, so a lookup never sees a list that is being read.
    std::lock_guard<std::mutex> lock(m_mutex);
    return white_list_read(&m_list, path);
}

int WhiteListCpp::Test(const ustring &name)
{
    if (name.empty()) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // 0 when the name's extension is among the list's file extensions, -1 otherwise.
    return filter_extension_listed(&m_list.File.white_ext, name.c_str_utf8()) ? 0 : -1;
}
