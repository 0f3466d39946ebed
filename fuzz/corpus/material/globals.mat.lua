shared = shared or { n = 0 }
shared.n = shared.n + 1
return { vs_path = 'data/shaders/mesh.vso', ps_path = 'data/shaders/textured.pso',
  texture = 'data/textures/wood.png', sampler = 'g_sampler_diffuse', color = { 12.5, '64', true, 4 } }
