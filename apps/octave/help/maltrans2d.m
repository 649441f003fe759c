% MALTRANS2D  Undecimated dyadic wavelet transform (a trous) of an image.
%
%   [CA, CH, CV] = maltrans2d(X, P, N)
%   [CA, CH, CV] = maltrans2d(X, P, N, WNAME)
%
%   X      the image, M-by-P
%   P      unused; pass []
%   N      number of levels
%   WNAME  wavelet name for wfilters (e.g. "db2"); without it the
%          quadratic-spline dyadic wavelet is used
%   CA     approximations, M-by-P-by-(N+1); plane 1 is X itself
%   CH     row details, M-by-P-by-(N+1); plane j+1 is level j
%   CV     column details, M-by-P-by-(N+1); plane j+1 is level j
%
%   Every level filters the previous approximation with the level-1 filters
%   spread apart by 2^(j-1)-1 zeros, so every plane keeps the size of X.
%
%   Example:
%     x = double(magic(16));
%     [ca, ch, cv] = maltrans2d(x, [], 3);
%     size(ca)          % 16 16 4
%
%   See also invmaltrans2d, transfwav.
