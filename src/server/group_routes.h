// The work-queue routes: groups that hand each post to one claimant at a time
// (see work_groups.h for the rules).
//
//   PUT /groups/{name}   body {"from": N | "now", "tags": [...], "lease": S,
//                        "max-deliver": K}, every member optional (defaults:
//                        "now", no tags, 30 s, 5). 201 and the group when made,
//                        200 when it exists with the same settings, 409 when
//                        with others; 400 for a bad name or body.
//   GET /groups          200 {"groups":[<group>...]} by name.
//   GET /groups/{name}   200 <group>; 404 when there is none. A group:
//                        {"name","from","tags","lease","max-deliver","start",
//                        "cursor","claimed","redelivered","acked","dead","gaps",
//                        "pending":[{"index","consumer","deliveries","age",
//                        "expires_in","held"}...]}.
//   DELETE /groups/{name}  204; 404 when there is none.
//   POST /groups/{name}/claim?consumer=C[&limit=K][&wait=S]
//                        200 {"posts":[{"index","deliveries","token","post"}...],
//                        "gap":null | {"from":F,"to":T}}: up to K posts (default
//                        1, at most 1000) now held by C. With S > 0 (seconds, at
//                        most 60) an empty answer waits for a post as GET /posts
//                        does. 400 for C missing or a bad K or S; 404 no group.
//   POST /groups/{name}/ack?index=N&token=T
//   POST /groups/{name}/nack?index=N&token=T[&delay=S]
//   POST /groups/{name}/extend?index=N&token=T[&lease=S]
//                        200 {"index":N}; 409 when T is not the post's current
//                        token (stale: acknowledged, released or handed to
//                        another claimant); 404 no group; 400 bad parameters.
//
// Threads: answered on the I/O thread, a waiting claim on the groups'
// dispatcher.
#pragma once

#include <memory>

#include "http/router.h"
#include "server/work_groups.h"

namespace vesk::server {

void RegisterGroupRoutes(http::Router& router, std::shared_ptr<WorkGroups> groups);

}  // namespace vesk::server
