#include "board/reply_head.h"

#include "app/files.h"

namespace larkspan {

std::string ok_reply_text(const ReplyHead& head) {
  return serialize_ok_reply(OkReply{head.ok, head.message});
}

ClientError mark_transport_error(ClientError e) {
  if (e.kind != ClientError::Kind::Network) return e;
  return mark_unknown_error(std::move(e));
}

}  // namespace larkspan
