// Push delivery: the two routes through which readers wait for posts instead
// of polling for them.
//
//   GET /posts?from=N[&limit=K][&wait=S][&tag=T...][&board=B]
//     200, application/json: {"oldest":O,"next":M,"posts":[...]} and a
//     newline. `posts` holds the posts held from index N on (from the oldest
//     held when N is older), in index order, at most K (default 100, at most
//     1000), each in the compact form that /read gives; with tags, only posts
//     whose tags include every given tag. `next` is one past the last post
//     examined, `oldest` the lowest index still held. When nothing matches and
//     S > 0 (seconds, a fraction allowed, at most 60), the reply waits until a
//     matching post is written or S runs out (then `posts` is empty and `next`
//     one past the last post the request examined, so that a reader following
//     `next` never passes a post it has not seen; N when N lies beyond the
//     length). 400 with a plain-text message for N missing, negative, not a
//     whole number or above 2^62, K below 1 or not a whole number, S negative
//     or not a number; other parameters are ignored. A ring of size 0 answers
//     {"oldest":0,"next":0,"posts":[]}, after the wait. A last
//     member "board" gives the blackboard's id; a request whose B names
//     another id is answered at once, without waiting (its numbering is stale).
//
//   GET /events[?from=N][&tag=T...]
//     200, text/event-stream: one event per matching post from N on (default:
//     the length, so only posts written from now on): "id: <index>",
//     "data: <compact post>", a blank line. The stream opens with
//     "retry: 1000" and "id: <N-1>" (no data), so that a browser that
//     reconnects before the first event resumes where the stream began. A
//     Last-Event-ID header resumes after that index (it wins over `from`;
//     "-1" is post 0). Posts that are gone from the
//     ring are announced first by "event: gap" with
//     data {"from":<first missing>,"oldest":<oldest held>}; a reader too slow
//     for the ring gets the same. An idle stream gets the comment line
//     ": keep-alive" every 15 s. 400 as above for a bad `from` or
//     Last-Event-ID.
//
// Threads: a reply that needs no wait is made on the I/O thread that asked;
// woken and timed-out replies, and events, on the ring worker. A stream is fed
// one batch at a time, the next only once its connection has sent the last.
#pragma once

#include <memory>
#include <string>

#include "http/router.h"
#include "server/ring_blackboard.h"

namespace vesk::server {

// `board`: the blackboard's id ("": the member is left out).
http::Handler PostsHandler(std::shared_ptr<ringBlackboard> ring, std::string board = "");
http::Handler EventsHandler(std::shared_ptr<ringBlackboard> ring);

}  // namespace vesk::server
