import pytest

from tessik.utils.numerics.native import deconvolution


@pytest.fixture
def dec():
    return deconvolution
