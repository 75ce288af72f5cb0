# The package around the compiled module: everything public comes from
# plyfold._plyfold and is re-exported here unchanged (the classes and the
# exception name "plyfold" as their module, so pickles and configuration
# texts refer to plyfold.Plyfold whichever layout made them). Pure-Python
# parts of the package (the command in plyfold.cli) sit beside this file.
from plyfold import _plyfold
from plyfold._plyfold import JsonOutput as JsonOutput
from plyfold._plyfold import Plyfold as Plyfold
from plyfold._plyfold import PlyfoldError as PlyfoldError
from plyfold._plyfold import __author__ as __author__
from plyfold._plyfold import __description__ as __description__
from plyfold._plyfold import __version__ as __version__

__doc__ = _plyfold.__doc__
__all__ = _plyfold.__all__
