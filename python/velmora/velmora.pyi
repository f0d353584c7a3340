# The extension module; the package re-exports its classes, which are typed there.
from . import ASVExplainer as ASVExplainer
from . import CausalCPDAG as CausalCPDAG
from . import CausalDAG as CausalDAG
