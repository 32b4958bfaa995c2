"""Federated training across processes and machines.

A participant serves named functions over TCP (:mod:`tandril.host`); a coordinator
drives federated averaging of parameters (:mod:`tandril.util.meanround`) or gradients
(:mod:`tandril.util.gradround`) and aggregates evaluation metrics
(:mod:`tandril.util.general`).
"""
import importlib.util as _importlib_util
import os as _os
import sys as _sys


def _refuse_unbuilt_source_folder():
    # Run from the repository's folder, Python imports this folder's tandril/ before the
    # installed package, and without a build there it holds no compiled modules: say so
    # now rather than fail later on a module name that means nothing to the user.
    source_folder = _os.path.dirname(_os.path.dirname(_os.path.abspath(__file__)))
    if not _os.path.isfile(_os.path.join(source_folder, "CMakeLists.txt")):
        return
    if _importlib_util.find_spec(__name__ + ".connect") is not None:
        return
    version = "%d.%d" % _sys.version_info[:2]
    raise ImportError(
        f"tandril was imported from its source folder {source_folder}, which holds no "
        f"compiled modules for this Python ({version}): this folder's tandril/ hides the "
        f"installed package. Run Python from another folder to use the installed package, "
        f"or build the modules into the source folder with tools/dev-build and run with "
        f"PYTHONPATH={source_folder}.",
        name=__name__, path=__file__)


_refuse_unbuilt_source_folder()
