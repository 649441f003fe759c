% INVMALTRANS2D  Inverse of the undecimated dyadic wavelet transform.
%
%   Y = invmaltrans2d(CA, CH, CV, N)
%   Y = invmaltrans2d(CA, CH, CV, N, WNAME)
%
%   CA, CH, CV  coefficient stacks as returned by maltrans2d
%   N           number of levels
%   WNAME       wavelet name for wfilters; without it the quadratic-spline
%               dyadic wavelet is used
%   Y           uint8 stack of the rebuilt approximations, coarsest level
%               first, each raised by N grey levels
%
%   Example:
%     x = double(magic(16));
%     [ca, ch, cv] = maltrans2d(x, [], 3);
%     y = invmaltrans2d(ca, ch, cv, 3);
%     class(y)          % uint8
%
%   See also maltrans2d.
