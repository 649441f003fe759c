% LIXO  One level of undecimated wavelet filtering of a vector.
%
%   [A, D] = lixo(X, WNAME)
%   [A, D] = lixo(X, LO, HI)
%   A = lixo(...)
%
%   X      the signal, a vector
%   WNAME  wavelet name for wfilters (e.g. "db2", "haar")
%   LO,HI  the decomposition low-pass and high-pass filters
%   A      approximation (X filtered by LO), the length of X
%   D      detail (X filtered by HI), the length of X
%
%   The signal is extended symmetrically at both ends before filtering.
%
%   Example:
%     [a, d] = lixo(1:16, "haar");
%
%   See also transfwav.
