// The start of every reading board command's reply.
#pragma once

#include "client/json_util.h"
#include "shop/panel_frame.h"

namespace larkspan {

/// {ok, relogin, message}, to which the command appends its payload keys.
Json reply_head_json(const ReplyHead& head);

/// {ok, message}: the reply of the commands that only write.
std::string ok_reply_text(const ReplyHead& head);

}  // namespace larkspan
