"""Checks that tests in more than one module make, each against the board a
test gives it (the server itself, or a go-between in front of it)."""

from __future__ import annotations

import pytest

import vesk
from vesk import Post


def check_posts_lost_to_a_ring_of_four(board: vesk.Blackboard) -> None:
    """On an empty server with a ring of four: after seven writes, the posts
    gone from the ring show as a higher oldest, and a subscription from 0
    ends with PostsLost."""
    for i in range(7):
        board.write(Post(source=f"p{i}"))
    batch = board.posts(1)
    assert (batch.oldest, batch.next, [p.index for p in batch.posts]) == (3, 7, [3, 4, 5, 6])
    with pytest.raises(vesk.PostsLost) as e:
        next(board.subscribe(start=0))
    assert (e.value.start, e.value.oldest) == (0, 3)
