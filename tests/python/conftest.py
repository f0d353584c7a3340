import pytest

# The shared oracles assert too: let pytest explain their failures like the tests' own.
pytest.register_assert_rewrite("oracles")

import graphs  # noqa: E402


@pytest.fixture
def make_dag():
    """Build a CausalDAG from (from, to) pairs in the given order (see graphs.make_dag)."""
    return graphs.make_dag
