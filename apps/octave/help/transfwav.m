% TRANSFWAV  One level of undecimated two-dimensional wavelet filtering.
%
%   [CA, CH, CV] = transfwav(X, WNAME)
%   [CA, CH, CV] = transfwav(X, LO, HI)
%   CA = transfwav(...)
%
%   X      the image, M-by-P
%   WNAME  wavelet name for wfilters (e.g. "db2", "haar")
%   LO,HI  the decomposition low-pass and high-pass filters, row vectors
%   CA     approximation: LO along the columns and the rows
%   CH     row detail: HI along each row
%   CV     column detail: HI along each column
%
%   The image is extended symmetrically by length(LO) samples at each side
%   before filtering; every output has the size of X. One or three outputs
%   may be asked for.
%
%   Example:
%     x = double(magic(8));
%     [ca, ch, cv] = transfwav(x, "db2");
%
%   See also lixo, maltrans2d.
