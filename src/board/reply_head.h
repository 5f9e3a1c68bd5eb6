// The replies of the board commands beyond the frame's own reply head (reply_head_json).
#pragma once

#include "client/json_util.h"
#include "shop/panel_frame.h"

namespace larkspan {

/// {ok, message}: the reply of the commands that only write.
std::string ok_reply_text(const ReplyHead& head);

/// An error of the panel's transport marked like the envelope errors ("whitelist" and "无法还原"
/// become "Unknown：…"), for the commands that mark every failure; the frame has marked the
/// others already, and marking twice would say it twice.
ClientError mark_transport_error(ClientError e);

}  // namespace larkspan
