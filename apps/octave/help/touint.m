% TOUINT  Clamp to 0..255 and convert to uint8.
%
%   Y = touint(X)
%
%   X  numeric array of any size
%   Y  uint8 array of the size of X: values below 0 become 0, values above
%      255 become 255, the others are rounded to the nearest integer
%
%   Example:
%     touint([-7 0 3.4 12.6 255 1000])    % 0 0 3 13 255 255
