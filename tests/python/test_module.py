import _lorimet


def test_version():
    assert _lorimet.version() == "0.3.0"
    assert _lorimet.__version__ == "0.3.0"
    assert _lorimet.__doc__ == ""
