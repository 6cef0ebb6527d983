from tessik import nuclides as nuclides
from tessik import options as options
from tessik import stop as stop
from tessik.line_fit import LineFit as LineFit
from tessik.line_fit import lines as lines
from tessik.options import HistoryLimitWarning as HistoryLimitWarning
from tessik.options import UnfoldOptions as UnfoldOptions
from tessik.response import Response as Response
from tessik.unfolding import History as History
from tessik.unfolding import Unfolding as Unfolding
from tessik.unfolding import unfold as unfold

__version__: str

__all__ = ["History", "HistoryLimitWarning", "LineFit", "Response", "Unfolding", "UnfoldOptions", "lines",
           "nuclides", "options", "stop", "unfold", "__version__"]
