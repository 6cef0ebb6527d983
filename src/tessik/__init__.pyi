from tessik import stop as stop
from tessik.response import Response as Response
from tessik.unfolding import History as History, Unfolding as Unfolding, unfold as unfold

__all__ = ["History", "Response", "Unfolding", "stop", "unfold"]
